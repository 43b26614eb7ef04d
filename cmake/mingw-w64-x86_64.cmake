# Cross-builds the Windows program on Debian with mingw-w64 (package g++-mingw-w64-x86-64-posix:
# the posix flavour, because std::thread and std::mutex need its winpthread).
#
# The third-party libraries come from scripts/mingw-libs.sh, which prints the folder to pass as
# TOLVANE_MINGW_PREFIX; scripts/build-windows.sh does both steps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

set(TOLVANE_MINGW_PREFIX "" CACHE PATH "Folder with the cross-built libraries (scripts/mingw-libs.sh)")
# try_compile projects read this file again and need the same search roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_MINGW_PREFIX)

# Libraries, headers and CMake packages only from the mingw sysroot and the prefix, never from
# the Linux system; programs (perl, windres, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TOLVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file to copy: libgcc, libstdc++, winpthread and every library go into the executable,
# which then imports only DLLs that Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# No debug information in released programs; a stripped program is a fraction of the size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
