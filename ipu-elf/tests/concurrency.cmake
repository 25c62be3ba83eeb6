# Processes sharing one kernel cache entry. The helper compiles through
# Toolchain::compile and checks what it was handed; the test races many of
# them on one entry with the substitute SDK, so it needs popc and pop-objdump.
add_executable(ipu_elf_cache_helper ${CMAKE_CURRENT_LIST_DIR}/cache_concurrency_helper.cpp)
target_link_libraries(ipu_elf_cache_helper PRIVATE ipu::elf fmt::fmt)
set_target_properties(ipu_elf_cache_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

ipu_test(ipu_elf_cache_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_concurrency_test.cpp
  DEPS ipu::elf fmt::fmt)
target_compile_definitions(ipu_elf_cache_concurrency_test
  PRIVATE IPU_CACHE_HELPER="$<TARGET_FILE:ipu_elf_cache_helper>")
add_dependencies(ipu_elf_cache_concurrency_test ipu_elf_cache_helper popc pop-objdump)
