# The tile linker: reachability, placement, symbols, tile relocations and
# the driver, one file per pass, joined to the ipu_elf library.
target_sources(ipu_elf PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tile_relocations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reachability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/symbols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver.cpp)

ipu_test(ipu_elf_link_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/link_relocation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/link_placement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/link_runtime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/link_fixture.cpp
  DEPS ipu::elf ipu_elf_test_support)
