# The release's version is project(VERSION) in the root CMakeLists.txt and
# nowhere else: the header, the Windows version resources and the package
# names are generated from it.
#
#   tavrel_version           INTERFACE target: #include "tavrel/version.h"
#   tavrel_version_resource(TARGET DESCRIPTION)
#                            a VERSIONINFO resource in a Windows target

# The maker, as the module's identifier ("ORVEK Tavrel") names it, and the
# author, as its about text ("by Halvarn") does.
set(TAVREL_COMPANY "ORVEK")
set(TAVREL_COPYRIGHT "Copyright (c) 2026 Halvarn")
set(TAVREL_LICENSE "MIT License")

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/generated/tavrel/version.h @ONLY)
add_library(tavrel_version INTERFACE)
target_include_directories(tavrel_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Does nothing outside Windows. Call it after the target's file name is set:
# the resource records that name as OriginalFilename.
function(tavrel_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(TAVREL_RC_FILE_TYPE VFT_APP)
    set(defaultPrefix "${CMAKE_EXECUTABLE_PREFIX}")
    set(defaultSuffix "${CMAKE_EXECUTABLE_SUFFIX}")
  elseif(type STREQUAL "MODULE_LIBRARY")
    set(TAVREL_RC_FILE_TYPE VFT_DLL)
    set(defaultPrefix "${CMAKE_SHARED_MODULE_PREFIX}")
    set(defaultSuffix "${CMAKE_SHARED_MODULE_SUFFIX}")
  else()
    message(FATAL_ERROR "tavrel_version_resource: ${target} is a ${type}, neither a program nor a module library")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(prefix ${target} PREFIX)
  get_target_property(suffix ${target} SUFFIX)
  if(NOT name)
    set(name ${target})
  endif()
  if(prefix STREQUAL "prefix-NOTFOUND")
    set(prefix "${defaultPrefix}")
  endif()
  if(suffix STREQUAL "suffix-NOTFOUND")
    set(suffix "${defaultSuffix}")
  endif()

  set(TAVREL_RC_FILE_NAME "${prefix}${name}${suffix}")
  set(TAVREL_RC_INTERNAL_NAME "${name}")
  set(TAVREL_RC_DESCRIPTION "${description}")
  set(tweak "${PROJECT_VERSION_TWEAK}")
  if(tweak STREQUAL "")
    set(tweak 0)
  endif()
  set(TAVREL_RC_VERSION_WORDS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${tweak}")
  set(script ${PROJECT_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
endfunction()
