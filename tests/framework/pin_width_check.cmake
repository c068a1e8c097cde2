# A pin's variable of the wrong type for its data type does not compile when
# the pin is described through the framework's typed helpers; the right one
# does. Each case compiles pin_width_case.cpp with the project's compiler.
#
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<project root> -P pin_width_check.cmake
cmake_minimum_required(VERSION 3.25)

set(width "wrong width for its data type")
set(type "must be of its data type's C.. type")
set(written "written by the host")
# kind (0 list, 1 byte, 2 integer, 3 host value) | variable type | "ok" or the error expected
set(cases
  "0|int16_t|ok"
  "0|int|${width}"
  "0|int32_t|${width}"
  "0|uint16_t|${type}"
  "0|int8_t|${width}"
  "0|const int16_t|${written}"
  "1|uint8_t|ok"
  "1|int|${width}"
  "1|int8_t|${type}"
  "1|char|${type}"
  "2|int32_t|ok"
  "2|int16_t|${width}"
  "2|int64_t|${width}"
  "2|uint32_t|${type}"
  "2|float|${type}"
  "3|int32_t|ok"
  "3|uint8_t|${width}")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 kind)
  list(GET fields 1 variable)
  list(GET fields 2 expected)
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}
                          -include cstdint -DPIN_KIND=${kind} "-DPIN_VARIABLE=${variable}"
                          ${SOURCE_DIR}/tests/framework/pin_width_case.cpp
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "ok")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "kind ${kind} with ${variable}: does not compile:\n${output}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "kind ${kind} with ${variable}: compiles")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${expected}")
    message(SEND_ERROR "kind ${kind} with ${variable}: fails without '${expected}':\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH cases count)
if(failures EQUAL 0)
  message(STATUS "${count} pin variable cases as expected")
endif()
