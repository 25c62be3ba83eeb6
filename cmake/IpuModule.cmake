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

# ipu_compile_fail_tests(<name> SOURCE <file> MACRO <macro> DIAGNOSTIC <regex>
#                        DEPS ... CASES ...)
# Numbers of one kind cannot be passed where another is meant. Each case
# compiles <file> with <macro> defined as <macro>_<case>, which makes one of
# its calls wrong, and must fail with a diagnostic matching <regex>; the
# control, <name>_control, compiles it with every call right and must
# succeed, which shows that a failing case fails for its mistake and not for
# some other fault of the file. The objects are built only by the tests.
function(ipu_compile_fail_tests name)
  cmake_parse_arguments(ARG "" "SOURCE;MACRO;DIAGNOSTIC" "DEPS;CASES" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/cmake/expect_compile.cmake)
  add_library(${name}_control OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCE})
  target_link_libraries(${name}_control PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}_control
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=${name}_control
            -DEXPECT=success -P ${script})
  set(tests ${name}_control)
  foreach(case IN LISTS ARG_CASES)
    add_library(${name}_${case} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCE})
    target_link_libraries(${name}_${case} PRIVATE ${ARG_DEPS})
    target_compile_definitions(${name}_${case} PRIVATE ${ARG_MACRO}=${ARG_MACRO}_${case})
    add_test(NAME ${name}_${case}
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=${name}_${case}
              -DEXPECT=failure "-DDIAGNOSTIC=${ARG_DIAGNOSTIC}" -P ${script})
    list(APPEND tests ${name}_${case})
  endforeach()
  # Every case builds in this build tree, and two builds of one tree must
  # not run at once.
  set_tests_properties(${tests} PROPERTIES
    RESOURCE_LOCK build_tree_${CMAKE_BINARY_DIR} LABELS compile)
endfunction()
