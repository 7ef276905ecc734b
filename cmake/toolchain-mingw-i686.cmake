# Cross-compiles for 32-bit x86 Windows, the real target. The tests run under
# Debian's 32-bit Wine where it is installed (scripts/setup_wine32.sh), on a
# kernel without 32-bit support through qemu-i386.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

if(EXISTS /usr/lib/wine/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEARCH=win32 ${CMAKE_CURRENT_LIST_DIR}/../scripts/run_wine.sh /usr/lib/wine/wine)
endif()
