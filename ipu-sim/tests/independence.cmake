# The card shares nothing with the driver but the Platform seam: no source or
# public header of ipu-sim includes another ipu_driver header, so a wrong
# register, request or transport constant in the driver cannot move the card
# with it. Run as cmake -DROOT=<ipu-sim directory> -P independence.cmake.
file(GLOB_RECURSE files ${ROOT}/src/* ${ROOT}/include/*)
set(offenders "")
foreach(path IN LISTS files)
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*ipu_driver/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "[<\"]ipu_driver/platform\\.hpp[>\"]")
      string(STRIP "${line}" line)
      list(APPEND offenders "${path}: ${line}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "ipu-sim includes driver headers beyond the Platform seam:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of ipu-sim include no driver header but ipu_driver/platform.hpp")
