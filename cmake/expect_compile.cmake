# cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=success|failure [-DDIAGNOSTIC=regex] -P expect_compile.cmake
# Builds one target of the build tree. "failure" passes only when the build
# fails with a diagnostic that matches DIAGNOSTIC (the types a case is about),
# so that a case cannot pass through an unrelated error.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "success")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should compile but does not:\n${output}")
  endif()
elseif(EXPECT STREQUAL "failure")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} compiles although it passes a number of the wrong kind")
  endif()
  if(NOT output MATCHES "error" OR NOT output MATCHES "${DIAGNOSTIC}")
    message(FATAL_ERROR "${TARGET} fails, but not over ${DIAGNOSTIC}:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be success or failure, not '${EXPECT}'")
endif()
