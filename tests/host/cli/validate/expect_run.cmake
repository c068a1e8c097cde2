# Runs a program once (or twice, to compare outputs) and fails unless its exit
# status and output are as expected. Lists are given with "|" between items.
#
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DARGS=a|b -DEXIT=0|1|2
#         [-DEXPECT=regex|...] [-DEXPECT_STDERR=regex|...] [-DREJECT=regex|...]
#         [-DSAME_AS=args] [-DDIFFERS_FROM=args] [-DOUTPUT_IS=file]
#         [-DEXPECT_JSON=path=regex|...] [-DFILE=name -DEXPECT_FILE=regex|...]
#         [-DTHEN=args -DTHEN_EXPECT=regex|...]
#         -P expect_run.cmake
#
# OUTPUT_IS: the output must be the file's content exactly. EXPECT_JSON: the
# output must be one JSON document, and the value at each path ("checks/2/name",
# "checks/LENGTH" for a count) must match its regex. "@DIR@" in the arguments
# is a directory made for this run (relative to the working directory, which
# names it the same under Wine) and removed after; EXPECT_FILE matches FILE in
# it. THEN: a second run of the program, before the directory is removed, whose
# output and error output together must match each THEN_EXPECT.
cmake_minimum_required(VERSION 3.25)

foreach(list ARGS EXPECT EXPECT_STDERR REJECT SAME_AS DIFFERS_FROM EXPECT_JSON EXPECT_FILE THEN THEN_EXPECT)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

string(RANDOM LENGTH 12 token)
set(scratch "validate-scratch-${token}")
if(ARGS MATCHES "@DIR@")
  file(MAKE_DIRECTORY ${scratch})
  string(REPLACE "@DIR@" "${scratch}" ARGS "${ARGS}")
  string(REPLACE "@DIR@" "${scratch}" THEN "${THEN}")
endif()

function(run arguments)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${arguments}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  # How long a slow check took follows the machine's load, not the module:
  # the cases here are about verdicts, so the timing note is left out.
  string(REGEX REPLACE " \\(took [0-9.]+ s\\)" "" output "${output}")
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

if(OUTPUT_IS)
  file(READ "${OUTPUT_IS}" wanted)
  if(NOT output STREQUAL wanted)
    list(APPEND problems "the output is not that of ${OUTPUT_IS}:\n${wanted}")
  endif()
endif()
foreach(check IN LISTS EXPECT_JSON)
  string(FIND "${check}" "=" equals)
  string(SUBSTRING "${check}" 0 ${equals} path)
  math(EXPR after "${equals} + 1")
  string(SUBSTRING "${check}" ${after} -1 pattern)
  string(REPLACE "/" ";" keys "${path}")
  list(GET keys -1 last)
  if(last STREQUAL "LENGTH")
    list(POP_BACK keys)
    string(JSON value ERROR_VARIABLE failure LENGTH "${output}" ${keys})
  else()
    string(JSON value ERROR_VARIABLE failure GET "${output}" ${keys})
  endif()
  if(failure)
    list(APPEND problems "JSON ${path}: ${failure}")
  elseif(NOT value MATCHES "${pattern}")
    list(APPEND problems "JSON ${path} is \"${value}\", which does not match ${pattern}")
  endif()
endforeach()
if(FILE)
  if(EXISTS "${scratch}/${FILE}")
    file(READ "${scratch}/${FILE}" written)
  else()
    set(written "")
    list(APPEND problems "no file ${FILE} written")
  endif()
  foreach(pattern IN LISTS EXPECT_FILE)
    if(NOT written MATCHES "${pattern}")
      list(APPEND problems "nothing in ${FILE} matches: ${pattern}")
    endif()
  endforeach()
endif()
set(first "${output}")
set(first_errors "${errors}")
if(THEN)
  run("${THEN}")
  foreach(pattern IN LISTS THEN_EXPECT)
    if(NOT "${output}${errors}" MATCHES "${pattern}")
      list(APPEND problems "nothing that ${THEN} printed matches: ${pattern}\n${output}${errors}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${scratch})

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
  message(FATAL_ERROR "${PROGRAM} ${ARGS}:\n  ${text}\noutput:\n${first}errors:\n${first_errors}")
endif()
