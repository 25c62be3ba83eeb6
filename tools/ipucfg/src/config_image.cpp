/*
 * Converts register writes between ipucfg's line-based text and the driver's binary image, and
 * gives each refusal a text that carries the numbers. Text is cut into lines, stripped, split into
 * two tokens, parsed and checked against the configuration space; the first bad line ends the
 * parse and no records come back. Binary goes through the driver's own reader and writer, and the
 * layout is examined only after the reader has refused an image. Decoding leaves the offsets
 * unchecked, so a caller that cares runs offset_problem on each record, as dump does.
 */
#include "ipucfg/config_image.hpp"

#include <charconv>

#include <fmt/format.h>

#include "ipu_driver/registers.hpp"

namespace ipucfg {

namespace {

namespace reg = ipu_driver::reg;
using ipu_driver::configuration_header_bytes;
using Shape = ipu_driver::ConfigurationLayout::Shape;

std::string_view kind_name(ImageError::Kind kind) {
  switch (kind) {
    case ImageError::Kind::Syntax: return "Syntax";
    case ImageError::Kind::Number: return "Number";
    case ImageError::Kind::Offset: return "Offset";
    case ImageError::Kind::Truncated: return "Truncated";
    case ImageError::Kind::Magic: return "Magic";
    case ImageError::Kind::Size: return "Size";
    case ImageError::Kind::TooMany: return "TooMany";
  }
  return "?";
}

// A newline is not in the set because parse_text has already split on it; '\r' is, so lines ending
// in CRLF parse the same.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A line without its comment and surrounding blanks.
std::string_view strip(std::string_view line) {
  const std::size_t hash = line.find('#');
  const std::size_t slashes = line.find("//");
  // npos is the largest size_t, so min picks the earlier marker, or npos when there is none, and
  // substr then keeps the whole line.
  line = line.substr(0, std::min(hash, slashes));
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

// `line` and `what` serve only the error text. A leading zero does not mean octal: "010" is 10.
std::expected<std::uint32_t, ImageError> parse_number(std::size_t line, std::string_view what,
                                                      std::string_view token) {
  std::string_view digits = token;
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // Parsed into 64 bits so that 0x100000000 is read in full and then refused as too large, not as
  // malformed.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // This test comes before the range test. On overflow from_chars still moves `end` past all the
  // digits, so an overlong number reaches the "does not fit" message, while "12z" stops here. So
  // do a bare "0x", which leaves no digits, and "-1", since an unsigned parse takes no sign.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return std::unexpected(
        ImageError(ImageError::Kind::Number,
                   fmt::format("line {}: {} '{}' is not a number", line, what, token)));
  }
  if (ec == std::errc::result_out_of_range || value > 0xFFFFFFFFu) {
    return std::unexpected(
        ImageError(ImageError::Kind::Number,
                   fmt::format("line {}: {} '{}' does not fit in 32 bits", line, what, token)));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

namespace {

// Turns the runtime kind into the alternative of that type. A new ImageErrorKind needs a case here
// and in kind_name, as well as an entry in Variant.
image_variant::Variant variant_of(ImageError::Kind kind, std::string text) {
  using K = ImageError::Kind;
  using image_variant::Text;
  switch (kind) {
    case K::Syntax: return Text<K::Syntax>{std::move(text)};
    case K::Number: return Text<K::Number>{std::move(text)};
    case K::Offset: return Text<K::Offset>{std::move(text)};
    case K::Truncated: return Text<K::Truncated>{std::move(text)};
    case K::Magic: return Text<K::Magic>{std::move(text)};
    case K::Size: return Text<K::Size>{std::move(text)};
    case K::TooMany: return Text<K::TooMany>{std::move(text)};
  }
  return Text<K::Syntax>{std::move(text)};
}

}  // namespace

ImageError::ImageError(Kind kind, std::string text)
    : VariantError(variant_of(kind, std::move(text))) {}

std::string ImageError::display() const {
  return std::visit([](const auto& payload) { return payload.text; }, value_);
}

std::string ImageError::debug() const {
  return fmt::format("{}(\"{}\")", kind_name(kind()), display());
}

// Alignment is tested first, so 0x80001 is reported as misaligned, not as out of range. The text
// names no line or record; callers put the position in front.
std::string offset_problem(std::uint32_t offset) {
  if (offset % 4 != 0) return fmt::format("offset {:#x} is not a multiple of 4", offset);
  if (offset > reg::config_last_offset) {
    return fmt::format("offset {:#x} lies beyond the configuration space (last word {:#x})", offset,
                       reg::config_last_offset);
  }
  return {};
}

std::expected<std::vector<Record>, ImageError> parse_text(std::string_view text) {
  std::vector<Record> records;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    ++line_number;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline must consume all the text: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    line = strip(line);
    if (line.empty()) continue;

    // The third slot exists only to notice a surplus field; splitting stops there and the rest of
    // the line is not read.
    std::string_view tokens[3];
    std::size_t count = 0;
    while (!line.empty() && count < 3) {
      // `line` starts with a non-blank here, after strip or the skip below, so a token is at least
      // one character long.
      std::size_t end = 0;
      while (end < line.size() && !is_space(line[end])) ++end;
      tokens[count++] = line.substr(0, end);
      line.remove_prefix(end);
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    }
    // Blank lines were skipped above, so the count is 1 or 3 here: "found 1 field" or "found more
    // than 2 fields".
    if (count != 2) {
      return std::unexpected(ImageError(
          ImageError::Kind::Syntax,
          fmt::format("line {}: expected \"offset value\", found {} field{}", line_number,
                      count == 3 ? "more than 2" : "1", count == 1 ? "" : "s")));
    }
    auto offset = parse_number(line_number, "offset", tokens[0]);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto value = parse_number(line_number, "value", tokens[1]);
    if (!value) return std::unexpected(std::move(value.error()));
    // Checked once both numbers have parsed, so a line with a misaligned offset and a malformed
    // value reports the value.
    if (std::string problem = offset_problem(*offset); !problem.empty()) {
      return std::unexpected(
          ImageError(ImageError::Kind::Offset, fmt::format("line {}: {}", line_number, problem)));
    }
    // Records keep the order of the text, and a repeated offset stays as a record of its own.
    records.push_back(Record{*offset, *value});
  }
  return records;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode(std::span<const Record> records) {
  auto image = ipu_driver::write_configuration_image(records);
  if (!image) {
    return std::unexpected(
        ImageError(ImageError::Kind::TooMany,
                   fmt::format("{} records do not fit a 32-bit count", records.size())));
  }
  return std::move(*image);
}

std::expected<std::vector<Record>, ImageError> decode(std::span<const std::uint8_t> image) {
  if (auto read = ipu_driver::ConfigurationImage::read(image)) {
    std::vector<Record> records;
    records.reserve(read->count());
    for (std::uint32_t i = 0; i < read->count(); ++i) records.push_back(read->record(i));
    return records;
  }
  // The replay says only that the image is bad; ipucfg says what is wrong,
  // with the numbers.
  const ipu_driver::ConfigurationLayout layout = ipu_driver::configuration_layout(image);
  // The shape is tested before the sizes: the count in the messages below means something only
  // when a full header with the right magic is there.
  if (layout.shape == Shape::Short) {
    return std::unexpected(ImageError(ImageError::Kind::Truncated,
                                      fmt::format("{} bytes is shorter than the {}-byte header",
                                                  image.size(), configuration_header_bytes)));
  }
  if (layout.shape == Shape::NoMagic) {
    return std::unexpected(ImageError(ImageError::Kind::Magic,
                                      "the image does not start with \"IPUCFG1\" and a zero byte"));
  }
  // What remains is a size that disagrees with the count. A count of 2 needs 28 bytes: an image of
  // 12 is truncated, one of 30 has 2 trailing. The subtraction below cannot wrap, because shorter
  // images return here.
  if (image.size() < layout.expected_size) {
    return std::unexpected(
        ImageError(ImageError::Kind::Truncated,
                   fmt::format("count {} needs {} bytes, the image has {}", layout.count,
                               layout.expected_size, image.size())));
  }
  return std::unexpected(ImageError(
      ImageError::Kind::Size,
      fmt::format("count {} needs {} bytes, the image has {} ({} trailing)", layout.count,
                  layout.expected_size, image.size(), image.size() - layout.expected_size)));
}

std::string format_text(std::span<const Record> records) {
  std::string text;
  // The width of 10 includes the "0x", so a value of 1 prints as 0x00000001; the offset is not
  // padded.
  for (const Record& r : records) text += fmt::format("{:#x} {:#010x}\n", r.offset, r.value);
  return text;
}

}  // namespace ipucfg
