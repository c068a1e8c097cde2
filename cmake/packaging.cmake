# What a release archive holds: one folder, named after the archive, with the
# module library, the host, the three documents, the manual (docs/ and the
# manual page) and the module authors' package, nothing else. scripts/package
# runs CPack on the win32 build (ZIP) and on the release build (TGZ).
install(TARGETS tavrel LIBRARY DESTINATION .)
install(TARGETS semhost RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION .)
# The manual beside the README, which links into it, and as a manual page.
install(FILES ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/performance.md
              ${PROJECT_SOURCE_DIR}/docs/semhost.md ${PROJECT_SOURCE_DIR}/docs/validate.md
              ${PROJECT_SOURCE_DIR}/docs/writing-a-module.md
        DESTINATION docs)
install(FILES ${PROJECT_BINARY_DIR}/semhost.1 DESTINATION share/man/man1)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(platform win32)
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" platform)
endif()
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "${TAVREL_COMPANY}")
set(CPACK_PACKAGE_FILE_NAME tavrel-${PROJECT_VERSION}-${platform})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
