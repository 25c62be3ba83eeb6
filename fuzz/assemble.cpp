// popc's assembler on arbitrary source text, and the object writer behind
// it. A source is either refused with located diagnostics or assembled; an
// assembled object that the writer turns into ELF must be an object the
// toolchain accepts (inspection and the ELF reader both take it), and its
// container must read back to what was written.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_sdk/assembler.hpp"
#include "ipu_sdk/container.hpp"
#include "ipu_sdk/elf_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto object = ipu_sdk::assemble(source, "fuzz.S");
  if (!object) {
    fuzz::render(object.error());
    for (const ipu_sdk::Diagnostic& diagnostic : object.error().diagnostics()) {
      fuzz::check(diagnostic.line >= 1 && diagnostic.column >= 1, "a diagnostic without a place");
      (void)diagnostic.to_string();
    }
    return 0;
  }

  const auto elf = ipu_sdk::write_relocatable(*object);
  if (!elf) {
    fuzz::render(elf.error());
    return 0;
  }
  // One read of the object serves both: inspection of a reader judges the
  // same header and summarises the same tables as inspection of the bytes.
  const auto reader = ipu_elf::ObjectReader::from_bytes(*elf);
  fuzz::check(reader.has_value(), "the ELF reader refuses an object popc wrote");
  const auto summary = ipu_elf::inspect_object(*reader);
  fuzz::check(summary.has_value(), "inspection refuses an object popc wrote");

  const ipu_sdk::Container container{std::string(ipu_sdk::target_ipu21), "{}", *elf};
  const auto read = ipu_sdk::read_container(ipu_sdk::write_container(container));
  fuzz::check(read.has_value() && *read == container, "the container does not read back");
  return 0;
}
