# Runs a program once (or twice, to compare outputs) and fails unless its exit
# status and output are as expected. Lists are given with "|" between items.
#
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DARGS=a|b -DEXIT=0|1|2
#         [-DEXPECT=regex|...] [-DEXPECT_STDERR=regex|...] [-DREJECT=regex|...]
#         [-DSAME_AS=args] [-DDIFFERS_FROM=args] -P expect_run.cmake
cmake_minimum_required(VERSION 3.25)

foreach(list ARGS EXPECT EXPECT_STDERR REJECT SAME_AS DIFFERS_FROM)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

function(run arguments)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${arguments}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

set(problems "")
run("${ARGS}")
string(REPLACE "\r\n" "\n" output "${output}")
if(NOT status STREQUAL EXIT)
  list(APPEND problems "exit status ${status}, not ${EXIT}")
endif()
foreach(pattern IN LISTS EXPECT)
  if(NOT output MATCHES "${pattern}")
    list(APPEND problems "no output matches: ${pattern}")
  endif()
endforeach()
foreach(pattern IN LISTS EXPECT_STDERR)
  if(NOT errors MATCHES "${pattern}")
    list(APPEND problems "no error output matches: ${pattern}")
  endif()
endforeach()
foreach(pattern IN LISTS REJECT)
  if(output MATCHES "${pattern}")
    list(APPEND problems "output matches what it must not: ${pattern}")
  endif()
endforeach()

set(first "${output}")
if(SAME_AS)
  run("${SAME_AS}")
  if(NOT output STREQUAL first)
    list(APPEND problems "a run with ${SAME_AS} printed something else:\n${output}")
  endif()
endif()
if(DIFFERS_FROM)
  run("${DIFFERS_FROM}")
  if(output STREQUAL first)
    list(APPEND problems "a run with ${DIFFERS_FROM} printed the same")
  endif()
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PROGRAM} ${ARGS}:\n  ${text}\noutput:\n${first}errors:\n${errors}")
endif()
