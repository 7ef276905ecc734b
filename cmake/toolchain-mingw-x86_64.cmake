# Cross-compiles for 64-bit Windows; the tests run under Wine, in a session
# that scripts/run_wine.sh starts.
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

if(EXISTS /usr/lib/wine/wine64)
  set(MINGW_WINE /usr/lib/wine/wine64)
else()
  find_program(MINGW_WINE NAMES wine64 wine)
endif()
if(MINGW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/run_wine.sh ${MINGW_WINE})
endif()
