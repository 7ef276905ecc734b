# Cross-compiles for 32-bit x86 Windows, the real target. Nothing built here
# runs on this machine: running 32-bit programs under Wine needs its 32-bit
# half, which a plain wine64 install lacks.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
