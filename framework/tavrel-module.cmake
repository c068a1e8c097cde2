# The module framework for a CMake project: this project's own build, a
# project that adds this folder with add_subdirectory, and the installed
# package (find_package(Tavrel)) all include this file.
#
#   tavrel_add_module(TARGET SOURCE...)
#       A module library: TARGET.so natively, TARGET.sem (a 32-bit Windows
#       DLL) under the Windows toolchain file, built from the sources and the
#       framework with every flag a module library needs.
#   module_framework (alias Tavrel::framework)
#       The framework's code as an object library, compiled for the project's
#       target; tavrel_add_module links it, and so may a test program.
#
# The framework's code is compiled with each project, so that one copy of it
# serves both targets. Its sources and exports.def lie beside this file; the
# headers under TAVREL_INCLUDE_DIR/framework/, which the package sets and
# which is otherwise this folder's parent.
include_guard(GLOBAL)
if(CMAKE_VERSION VERSION_LESS 3.17)
  message(FATAL_ERROR "the Tavrel module framework needs CMake 3.17 or later")
endif()

if(NOT TAVREL_INCLUDE_DIR)
  get_filename_component(TAVREL_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
endif()

# What every module library and the framework's code are compiled and linked
# with, whoever configures them.
add_library(tavrel_module_options INTERFACE)
target_compile_features(tavrel_module_options INTERFACE cxx_std_17)
target_compile_options(tavrel_module_options INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra>
  # Nothing may throw across the boundary; without the exception runtime a
  # .sem is some 20 KB instead of nearly 500.
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
if(WIN32)
  # A host built by another compiler may call in with a stack aligned to only
  # the 4 bytes that 32-bit Windows guarantees: the module asks no more.
  target_compile_options(tavrel_module_options
                         INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-mincoming-stack-boundary=2 -mpreferred-stack-boundary=2>)
  # One self-contained file: a host loads no runtime DLL beside the module,
  # so it may need none but KERNEL32 and msvcrt.
  target_link_options(tavrel_module_options INTERFACE -static -static-libgcc -static-libstdc++)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unique-symbol object (GCC's default for some library-internal statics)
  # would keep the loaded module from ever being unloaded by its host.
  target_compile_options(tavrel_module_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

# The framework's object library carries the same settings as the modules:
# hidden symbols (natively the two exports alone are visible), and position-
# independent code natively unless the project decides otherwise.
function(_tavrel_module_properties target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

add_library(module_framework OBJECT ${CMAKE_CURRENT_LIST_DIR}/module_base.cpp ${CMAKE_CURRENT_LIST_DIR}/pin.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/exports.cpp)
add_library(Tavrel::framework ALIAS module_framework)
target_include_directories(module_framework PUBLIC ${TAVREL_INCLUDE_DIR})
target_compile_features(module_framework PUBLIC cxx_std_17)
target_link_libraries(module_framework PRIVATE tavrel_module_options)
_tavrel_module_properties(module_framework)
# GCC would guess the base's do-nothing operations at every virtual call on
# the event path, and a module always overrides them: a wasted test per event.
target_compile_options(module_framework PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-devirtualize-speculatively>)

function(tavrel_add_module target)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE module_framework tavrel_module_options)
  _tavrel_module_properties(${target})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(WIN32)
    # The two exports by name and at their ordinals, and nothing else.
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports.def)
    set_target_properties(${target} PROPERTIES SUFFIX ".sem")
    # The shipped file carries no symbol table: the exports are found by the
    # export directory, and a Debug build keeps everything for the debugger.
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  else()
    # Natively the symbol table stays: it names the functions of a crash.
    # Hidden visibility leaves the standard library's template instances
    # visible (its headers ask for that); the version script exports the two
    # functions alone, so that two modules loaded together never answer with
    # each other's code.
    set_target_properties(${target} PROPERTIES SUFFIX ".so" LINK_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports.map)
    target_link_options(${target} PRIVATE -Wl,--no-undefined
                        -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports.map)
  endif()
endfunction()
