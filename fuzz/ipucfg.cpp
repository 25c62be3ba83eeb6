// ipucfg build on arbitrary text: the parser either names the bad line or
// gives records whose offsets the configuration space has; their image
// decodes to the same records, and their text form parses back to them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "ipucfg/config_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = ipucfg::parse_text(text);
  if (!records) {
    fuzz::render(records.error());
    fuzz::check(records.error().display().starts_with("line "), "an error that names no line");
    return 0;
  }
  for (const ipucfg::Record& record : *records) {
    fuzz::check(ipucfg::offset_problem(record.offset).empty(), "accepted a bad offset");
  }

  const auto image = ipucfg::encode(*records);
  fuzz::check(image.has_value(), "records that parsed do not encode");
  fuzz::check(image->size() == ipu_driver::configuration_header_bytes +
                                   ipu_driver::configuration_record_bytes * records->size(),
              "wrong image size");
  const auto decoded = ipucfg::decode(*image);
  fuzz::check(decoded.has_value() && *decoded == *records, "the image does not decode back");

  const auto reparsed = ipucfg::parse_text(ipucfg::format_text(*records));
  fuzz::check(reparsed.has_value() && *reparsed == *records, "the text form does not parse back");
  return 0;
}
