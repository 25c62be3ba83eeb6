# Helpers shared by every module's CMakeLists.txt.

# ipu_library(<target> ALIAS <ns::name> SUMMARY <text> SOURCES ... DEPS ...)
# A module library: public headers in include/, sources in src/. A module
# is one folder with one library; SUMMARY says what it holds, for the
# README's map of the modules (scripts/module-graph writes it from here).
function(ipu_library target)
  cmake_parse_arguments(ARG "" "ALIAS;SUMMARY" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  get_property(existing DIRECTORY PROPERTY IPU_MODULE_LIBRARY)
  if(existing)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} defines the libraries ${existing} and "
                        "${target}: a module is one library, so one of them is a module of its own")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()
  set_property(DIRECTORY PROPERTY IPU_MODULE_LIBRARY ${target})
  set_property(DIRECTORY PROPERTY IPU_MODULE_SUMMARY "${ARG_SUMMARY}")
endfunction()

# ipu_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable registered as one CTest test. Tests run from the
# source tree root so that relative paths such as device/static_runtime.S
# resolve as they do for the command.
function(ipu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # Each build tree keeps its tests' scratch files (testing::TempDir()) apart,
  # so test runs of two trees at once cannot clobber each other's files.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "IPU_BUILD_DIR=${CMAKE_BINARY_DIR};IPU_SOURCE_DIR=${PROJECT_SOURCE_DIR};TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
