# Records one run of breakcheck-sim for the replay's tests:
#   cmake -DSIM=... -DCONFIG=... -DSDK=... -DCACHE=... -DWORKDIR=... -DOUT=... \
#         -DSTATUS=N [-DFAULT=NAME=VALUE[+NAME=VALUE...]] -P record_run.cmake
# writes OUT (the recording), OUT.out and OUT.err (what the run printed) and
# fails when the run's exit status is not STATUS.
set(fault_args "")
if(FAULT)
  string(REPLACE "+" ";" faults "${FAULT}")
  foreach(fault IN LISTS faults)
    list(APPEND fault_args --fault ${fault})
  endforeach()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env IPU_KERNEL_CACHE=${CACHE}
          ${SIM} ${fault_args} --record ${OUT}.partial ${CONFIG} ${SDK}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE status
  OUTPUT_FILE ${OUT}.out
  ERROR_FILE ${OUT}.err)
if(NOT status EQUAL STATUS)
  file(READ ${OUT}.err err)
  message(FATAL_ERROR "breakcheck-sim ${fault_args} exited with ${status}, not ${STATUS}:\n${err}")
endif()
file(RENAME ${OUT}.partial ${OUT})
