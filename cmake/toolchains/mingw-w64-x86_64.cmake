# Cross build for Windows on x86-64 with Debian's MinGW-w64 toolchain, the
# POSIX-threads variant (g++-mingw-w64-x86-64-posix). The tests run under Wine
# when QB_WINE names its loader; scripts/test.sh sets up a throwaway prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The pseudo-console declarations need Windows 10 1809 (NTDDI_WIN10_RS5).
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006 WIN32_LEAN_AND_MEAN NOMINMAX)
# The C99 printf family (%zu, %lld) of the MinGW runtime, so formats mean the
# same as on Linux; format checks use the gnu_printf archetype to match.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

set(QB_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the Windows tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QB_WINE})
