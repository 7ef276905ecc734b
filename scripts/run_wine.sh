#!/bin/sh
# Runs a Windows program under Wine, `$1` being the Wine loader to use
# (/usr/lib/wine/wine64 for 64-bit programs; /usr/lib/wine/wine with
# WINEARCH=win32 for 32-bit ones): the emulator of the Windows builds' tests
# (cmake/toolchain-mingw-*.cmake).
#
# The first program of a session starts Wine's own services, which keep its
# output open and, with Wine's default of a few seconds, end and start again
# between programs: that costs seconds a test, ctest waits for the output of
# the test that started them until the session ends, and a program started
# just as the session ends fails at once. So the session is started here,
# with its output away from the tests, and lasts a minute after the last
# program.
loader=$1
shift
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=wineserver
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
if "$server" -p60 2>/dev/null; then
  "$loader" wineboot </dev/null >/dev/null 2>&1
fi
exec "$loader" "$@"
