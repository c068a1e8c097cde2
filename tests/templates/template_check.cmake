# The module template as a new author uses it: copied out of the tree into a
# directory of its own, built from the package installed into a prefix of its
# own, for one target, and validated; natively its unit test runs too.
#
#   cmake -DBUILD_DIR=<this project's build> -DTEMPLATE=<templates/module>
#         -DSEMHOST=<semhost or semhost.exe> -DPLATFORM=native|win32
#         [-DEMULATOR=wine-run -DOBJDUMP=<i686 objdump>] [-DNM=nm] [-DGENERATOR=Ninja]
#         [-DVENDOR_DIR=<this checkout>] -P template_check.cmake
#
# VENDOR_DIR: also build the module in a project that adds the checkout's
# framework/ with add_subdirectory, and validate that.
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temporary "$ENV{TMPDIR}")
else()
  set(temporary /tmp)
endif()
string(RANDOM LENGTH 12 token)
set(work "${temporary}/tavrel-template-${token}")
file(MAKE_DIRECTORY "${work}")

function(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a step; fails with its output unless it ends with status 0.
function(step name)
  cmake_parse_arguments(PARSE_ARGV 1 step "" "WORKING_DIRECTORY" "COMMAND")
  if(NOT step_WORKING_DIRECTORY)
    set(step_WORKING_DIRECTORY "${work}")
  endif()
  execute_process(COMMAND ${step_COMMAND} WORKING_DIRECTORY "${step_WORKING_DIRECTORY}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status STREQUAL "0")
    fail("${name} failed (${status}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(COPY "${TEMPLATE}/" DESTINATION "${work}/module")
step("installing the package" COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${work}/prefix"
                                      --component development)

set(configure ${CMAKE_COMMAND} -S "${work}/module" -B "${work}/build" -DCMAKE_BUILD_TYPE=Release
              "-DCMAKE_PREFIX_PATH=${work}/prefix")
if(GENERATOR)
  list(APPEND configure -G "${GENERATOR}")
endif()
if(PLATFORM STREQUAL "win32")
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${work}/prefix/share/tavrel/win32-toolchain.cmake")
  set(library channel_filter.sem)
else()
  set(library channel_filter.so)
endif()
step("configuring the template" COMMAND ${configure})
# Warnings are the author's to see; the template has none.
step("building the template" COMMAND ${CMAKE_COMMAND} --build "${work}/build")
if(output MATCHES "warning:")
  fail("the template builds with warnings:\n${output}")
endif()
if(NOT EXISTS "${work}/build/${library}")
  fail("the build made no ${library}")
endif()

if(PLATFORM STREQUAL "win32")
  # What a host copies: the two exports at their ordinals, system DLLs only.
  step("${library}'s export and import tables" COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP}
       "-DLIBRARY=${work}/build/${library}" -DNAME=${library} -P ${CMAKE_CURRENT_LIST_DIR}/../e2e/check_library_file.cmake)
elseif(PLATFORM STREQUAL "native")
  # Natively too the two functions are all a host can see: no template
  # instance of the standard library, which two modules would share.
  step("${library}'s dynamic symbols" COMMAND ${NM} -D --defined-only --format=just-symbols "${work}/build/${library}")
  string(REGEX REPLACE "[\r\n]+" ";" symbols "${output}")
  list(REMOVE_ITEM symbols "")
  list(SORT symbols)
  if(NOT symbols STREQUAL "getModuleProperties;makeModule")
    fail("${library} exports: ${symbols}")
  endif()
  step("the template's unit test" COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${work}/build" --output-on-failure
       --no-tests=error)
endif()

# Relative to the build folder, which Wine names the same.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
step("validating ${library}" COMMAND ${EMULATOR} "${SEMHOST}" validate ${library}
     WORKING_DIRECTORY "${work}/build")
if(NOT output MATCHES "[1-9][0-9]* passed, 0 failed")
  fail("validate ${library}:\n${output}")
endif()
# A project that vendors the checkout instead: add_subdirectory of its
# framework folder gives the same tavrel_add_module.
if(VENDOR_DIR)
  file(WRITE "${work}/vendored/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\n"
       "project(vendored LANGUAGES CXX)\n"
       "add_subdirectory(\"${VENDOR_DIR}/framework\" tavrel)\n"
       "tavrel_add_module(channel_filter \"${work}/module/channel_filter.cpp\")\n")
  list(TRANSFORM configure REPLACE "^${work}/module$" "${work}/vendored")
  list(TRANSFORM configure REPLACE "^${work}/build$" "${work}/vendored-build")
  list(FILTER configure EXCLUDE REGEX "^-DCMAKE_PREFIX_PATH=")
  step("configuring a project that vendors the framework" COMMAND ${configure})
  step("building it" COMMAND ${CMAKE_COMMAND} --build "${work}/vendored-build")
  step("validating its ${library}" COMMAND ${EMULATOR} "${SEMHOST}" validate ${library}
       WORKING_DIRECTORY "${work}/vendored-build")
  if(NOT output MATCHES "[1-9][0-9]* passed, 0 failed")
    fail("validate the vendored ${library}:\n${output}")
  endif()
  message(STATUS "${library}: built with the vendored framework and validated")
endif()
message(STATUS "${library}: built from the package and validated")
file(REMOVE_RECURSE "${work}")
