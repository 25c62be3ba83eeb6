# Configures the product-boundary fixture with one CASE in a fresh BUILD_DIR.
# With EXPECT, the configure step must fail and print EXPECT; without, it
# must succeed. Run as
#   cmake -DFIXTURE=<dir> -DBUILD_DIR=<dir> -DGENERATOR=<g> -DCXX=<compiler>
#         -DCASE=<case> [-DEXPECT=<text>] -P product_boundary_case.cmake
file(REMOVE_RECURSE ${BUILD_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${BUILD_DIR} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DCASE=${CASE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(log "${out}${err}")
if(EXPECT)
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${CASE}: the configure step succeeded, expected it to fail with\n"
                        "  ${EXPECT}\n${log}")
  endif()
  string(FIND "${log}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "case ${CASE}: the configure step failed without\n  ${EXPECT}\n${log}")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the configure step failed, expected it to succeed\n${log}")
endif()
message(STATUS "case ${CASE}: as expected")
