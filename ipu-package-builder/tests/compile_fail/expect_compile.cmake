# cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=success|failure -P expect_compile.cmake
# Builds one target of the build tree. "failure" passes only when the build
# fails with a diagnostic that names a tile numbering, so that a case cannot
# pass through an unrelated error.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "success")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should compile but does not:\n${output}")
  endif()
elseif(EXPECT STREQUAL "failure")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} compiles although it passes a tile number of the wrong numbering")
  endif()
  if(NOT output MATCHES "error" OR NOT output MATCHES "(Logical|Physical)Numbering")
    message(FATAL_ERROR "${TARGET} fails, but not over a tile numbering:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be success or failure, not '${EXPECT}'")
endif()
