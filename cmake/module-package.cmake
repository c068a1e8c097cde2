# The framework as a CMake package for module authors, in every install and
# in both release archives (component "development"):
#
#   include/framework/*.h             the framework's headers
#   include/host/test_host/test_host.h   the test host's interface
#   share/tavrel/framework/           its sources, exports.def, exports.map and
#                                     tavrel-module.cmake (tavrel_add_module)
#   share/tavrel/src/host/            the test host's sources, built in the
#                                     author's project (Tavrel::test_host)
#   share/tavrel/cmake/               TavrelConfig.cmake: find_package(Tavrel CONFIG)
#   share/tavrel/win32-toolchain.cmake   the Windows toolchain file
#
# Sources rather than built libraries: one install serves the native and the
# Windows build of the author's project, each compiling what it links.
include(CMakePackageConfigHelpers)

set(tavrel_share share/tavrel)
file(GLOB framework_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/framework/*.h)
install(FILES ${framework_headers} DESTINATION include/framework COMPONENT development)
install(FILES framework/module_base.cpp framework/pin.cpp framework/exports.cpp framework/exports.def
              framework/exports.map framework/tavrel-module.cmake
        DESTINATION ${tavrel_share}/framework COMPONENT development)

# The test host: its interface in include/, the binding beneath it with its
# sources, which nothing but the test host includes.
install(FILES host/test_host/test_host.h DESTINATION include/host/test_host COMPONENT development)
# The test host runs natively only: the loader's POSIX half is the one it needs.
set(TAVREL_TEST_HOST_SOURCES host/test_host/test_host.cpp host/binding/binding.cpp host/binding/module_loader.cpp
                             host/binding/module_loader_posix.cpp host/binding/missing_library_posix.cpp
                             host/binding/module_file.cpp host/binding/dwarf_lines.cpp host/text/escaping.cpp)
foreach(file IN LISTS TAVREL_TEST_HOST_SOURCES ITEMS host/binding/binding.h host/binding/module_loader.h
             host/binding/module_loader_platform.h host/binding/missing_library.h host/binding/module_file.h
             host/binding/dwarf_lines.h host/text/escaping.h host/text/path_names.h)
  get_filename_component(folder ${file} DIRECTORY)
  install(FILES ${file} DESTINATION ${tavrel_share}/src/${folder} COMPONENT development)
endforeach()

install(FILES cmake/win32-toolchain.cmake DESTINATION ${tavrel_share} COMPONENT development)

configure_package_config_file(cmake/TavrelConfig.cmake.in ${PROJECT_BINARY_DIR}/package-config/TavrelConfig.cmake
                              INSTALL_DESTINATION ${tavrel_share}/cmake)
# Sources fit any architecture; the framework's interface is kept within a
# major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package-config/TavrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/package-config/TavrelConfig.cmake
              ${PROJECT_BINARY_DIR}/package-config/TavrelConfigVersion.cmake
        DESTINATION ${tavrel_share}/cmake COMPONENT development)
