// The popc container (".gp"). Text framing around binary payloads, so `head`
// shows what a file is:
//
//   container := magic field("target") field("metadata") field("object")
//   magic     := "POPC-GP 1\n"
//   field(N)  := N " " length "\n" payload "\n"
//   length    := decimal digits, no sign, no leading zeros (except "0"),
//                the byte count of payload
//   payload   := length arbitrary bytes
//
// The fields appear exactly once each, in this order, and nothing follows
// the last one. The reader checks every length against the bytes that remain
// before it takes them.

#include "ipu_sdk/container.hpp"

#include <fmt/format.h>

#include "support/escape.hpp"

namespace ipu_sdk {

namespace {

constexpr std::string_view magic = "POPC-GP 1\n";

void append_field(std::vector<std::uint8_t>& out, std::string_view name,
                  std::span<const std::uint8_t> payload) {
  const std::string header = fmt::format("{} {}\n", name, payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back('\n');
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<void, SdkError> expect(std::string_view text) {
    if (text.size() > bytes_.size() - at_ ||
        !std::equal(text.begin(), text.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_))) {
      return std::unexpected(SdkError::container(
          fmt::format("expected {} at byte {}",
                      support::quoted(text, support::Escaping::quotes_and_lines), at_)));
    }
    at_ += text.size();
    return {};
  }

  std::expected<std::span<const std::uint8_t>, SdkError> field(std::string_view name) {
    if (auto ok = expect(name); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = expect(" "); !ok) return std::unexpected(std::move(ok.error()));
    const std::size_t digits_at = at_;
    std::uint64_t length = 0;
    while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
      // Bounded by the file size before each step, so it cannot overflow.
      if (length > bytes_.size()) {
        return std::unexpected(
            SdkError::container(fmt::format("length of {} exceeds the file", name)));
      }
      length = length * 10 + static_cast<std::uint64_t>(bytes_[at_] - '0');
      ++at_;
    }
    if (at_ == digits_at || (at_ - digits_at > 1 && bytes_[digits_at] == '0')) {
      return std::unexpected(
          SdkError::container(fmt::format("bad length of {} at byte {}", name, digits_at)));
    }
    if (auto ok = expect("\n"); !ok) return std::unexpected(std::move(ok.error()));
    if (length > bytes_.size() - at_) {
      return std::unexpected(SdkError::container(fmt::format(
          "{} of {} bytes exceeds the {} bytes left", name, length, bytes_.size() - at_)));
    }
    const auto payload = bytes_.subspan(at_, static_cast<std::size_t>(length));
    at_ += payload.size();
    if (auto ok = expect("\n"); !ok) return std::unexpected(std::move(ok.error()));
    return payload;
  }

  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }
  [[nodiscard]] std::size_t at() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> write_container(const Container& container) {
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  append_field(out, "target", as_bytes(container.target));
  append_field(out, "metadata", as_bytes(container.metadata));
  append_field(out, "object", container.object);
  return out;
}

std::expected<Container, SdkError> read_container(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  if (auto ok = reader.expect(magic); !ok) {
    return std::unexpected(SdkError::container("not a popc container (no \"POPC-GP 1\" header)"));
  }
  Container container;
  auto target = reader.field("target");
  if (!target) return std::unexpected(std::move(target.error()));
  container.target.assign(target->begin(), target->end());
  auto metadata = reader.field("metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  container.metadata.assign(metadata->begin(), metadata->end());
  auto object = reader.field("object");
  if (!object) return std::unexpected(std::move(object.error()));
  container.object.assign(object->begin(), object->end());
  if (!reader.done()) {
    return std::unexpected(SdkError::container(
        fmt::format("unexpected bytes after the object at byte {}", reader.at())));
  }
  return container;
}

}  // namespace ipu_sdk
