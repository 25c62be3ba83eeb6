# The package builder (src/package) and the kernel build plan (src/kernel):
# tile programs, the static runtime and the tile linker's output become one
# validated application. Included from ipu-codegen/CMakeLists.txt.

ipu_library(ipu_codegen_package ALIAS ipu::codegen_package
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/package_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tile_build.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/debug_map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/build_package.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../kernel/kernel_plan.cpp
  DEPS ipu::codegen ipu::elf ipu::package ipu::exchange ipu::support fmt::fmt)

# Unit tests over small objects built in the test: no SDK needed.
ipu_test(package_builder_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_error_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_runtime_link_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_tile_build_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_collect_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_debug_map_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_layout_test.cpp
  DEPS ipu::codegen_package ipu_elf_test_support)

# The whole build with the substitute SDK of this build tree.
ipu_test(package_build_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_build_test.cpp
  DEPS ipu::codegen_package)
# The substitute SDK's tools are built in this tree's sdk/bin before the test
# runs them (the targets are defined later; dependencies resolve at generate time).
add_dependencies(package_build_test popc pop-objdump)
