# Builds the static runtime object with the SDK's own tools and writes it as
# a C++ array, so the linker target needs no file at run time.
#   cmake -DPOPC=... -DOBJDUMP=... -DSOURCE=... -DWORK=... -DOUTPUT=... -P embed_runtime.cmake
execute_process(
  COMMAND ${POPC} --target ipu21 -O2 ${SOURCE} -o ${WORK}/static_runtime.gp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "popc failed on ${SOURCE}: ${status}")
endif()
execute_process(
  COMMAND ${OBJDUMP} extract ipu21 ${WORK}/static_runtime.gp
  OUTPUT_FILE ${WORK}/static_runtime.o
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pop-objdump extract failed: ${status}")
endif()

file(READ ${WORK}/static_runtime.o hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
       bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${SOURCE} by fuzz/embed_runtime.cmake.
#include \"runtime_object.hpp\"

namespace fuzz {

const std::vector<std::uint8_t>& runtime_object() {
  static const std::vector<std::uint8_t> object = {
    ${bytes}
  };
  return object;
}

}  // namespace fuzz
")
