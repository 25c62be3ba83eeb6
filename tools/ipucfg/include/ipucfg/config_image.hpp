#pragma once
// Device-configuration images, the CONFIG files breakcheck replays, in the
// driver's binary form (ipu_driver/configuration_image.hpp, whose reader and
// writer ipucfg uses), and in a text form of ipucfg's own: one
// "offset value" pair a line; the numbers are decimal or 0x-prefixed
// hexadecimal, and "#" or "//" starts a comment that runs to the end of the
// line. Offsets are byte offsets into the 512 KiB configuration space:
// multiples of 4, at most 0x7fffc.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu_driver/configuration_image.hpp"
#include "support/variant_error.hpp"

namespace ipucfg {

using Record = ipu_driver::ConfigurationRecord;

// What ipucfg refuses in an image or its text form, each with its text.
enum class ImageErrorKind : std::uint8_t {
  Syntax,     // a text line that is not "offset value"
  Number,     // a number that does not parse or does not fit 32 bits
  Offset,     // an offset the configuration space does not have
  Truncated,  // an image shorter than its header or its records
  Magic,      // an image that does not start with "IPUCFG1\0"
  Size,       // an image longer than its records
  TooMany,    // more records than a 32-bit count holds
};

namespace image_variant {

// Every variant carries only its text; the kind is the alternative.
template <ImageErrorKind K>
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

using Variant = std::variant<Text<ImageErrorKind::Syntax>, Text<ImageErrorKind::Number>,
                             Text<ImageErrorKind::Offset>, Text<ImageErrorKind::Truncated>,
                             Text<ImageErrorKind::Magic>, Text<ImageErrorKind::Size>,
                             Text<ImageErrorKind::TooMany>>;

}  // namespace image_variant

class ImageError final : public support::VariantError<image_variant::Variant, ImageErrorKind> {
 public:
  using Kind = ImageErrorKind;

  ImageError(Kind kind, std::string text);

  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
};

// The records of the text form; errors name the line ("line 3: ...").
[[nodiscard]] std::expected<std::vector<Record>, ImageError> parse_text(std::string_view text);

// Why the configuration space has no such offset, or empty.
[[nodiscard]] std::string offset_problem(std::uint32_t offset);

// The binary image of `records`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> encode(
    std::span<const Record> records);

// The records of a binary image, checked the way the driver's replay checks
// it, plus each record's offset.
[[nodiscard]] std::expected<std::vector<Record>, ImageError> decode(
    std::span<const std::uint8_t> image);

// The text form of `records`, one "0x%x 0x%08x" line each; parse_text
// reads it back to the same records.
[[nodiscard]] std::string format_text(std::span<const Record> records);

}  // namespace ipucfg
