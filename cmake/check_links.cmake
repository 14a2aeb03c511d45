# Fails when a program links a library whose name matches PATTERN.
#   cmake -DPROGRAM=path -DPATTERN=regex [-DWINDOWS=1] -P check_links.cmake
# Linux programs are asked with ldd; Windows programs by their import table (objdump -p).
if(WINDOWS)
    execute_process(COMMAND x86_64-w64-mingw32-objdump -p ${PROGRAM} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
else()
    execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
endif()
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot list the libraries of ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^\n]*(${PATTERN})[^\n]*" _hits "${_out}")
if(_hits)
    message(FATAL_ERROR "${PROGRAM} links ${_hits}")
endif()
message(STATUS "${PROGRAM}: no library matching ${PATTERN}")
