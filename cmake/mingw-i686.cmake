# This project's Windows build: the toolchain that module authors get, and
# the tests run through Wine's Windows loader.
include(${CMAKE_CURRENT_LIST_DIR}/win32-toolchain.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run" CACHE FILEPATH "")
