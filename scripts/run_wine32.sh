#!/bin/sh
# Runs a 32-bit Windows program under Debian's 32-bit Wine: the emulator of the
# windows-x86 build's tests (cmake/toolchain-mingw-i686.cmake).
#
# The first program of a session starts Wine's own services, which keep its
# output open and, with Wine's default of a few seconds, end and start again
# between programs: under emulation that costs seconds a test, and ctest waits
# for the output of the test that started them. So the session is started
# here, with its output away from the tests, and lasts a minute after the last
# program.
export WINEARCH=win32
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
if /usr/lib/wine/wineserver -p60 2>/dev/null; then
  /usr/lib/wine/wine wineboot </dev/null >/dev/null 2>&1
fi
exec /usr/lib/wine/wine "$@"
