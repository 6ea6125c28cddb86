# Toolchain for Windows x64 with Debian's MinGW-w64 compilers (POSIX threads: std::thread and
# std::mutex), linked so that the programs need no MinGW DLL beside them.
#
# The libraries come from the prefix that scripts/build-windows-deps.sh prints, given as
# -DTAVRIN_WINDOWS_DEPS=PREFIX or in the environment variable of that name:
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTAVRIN_WINDOWS_DEPS="$(scripts/build-windows-deps.sh)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TAVRIN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVRIN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT TAVRIN_WINDOWS_DEPS AND DEFINED ENV{TAVRIN_WINDOWS_DEPS})
  set(TAVRIN_WINDOWS_DEPS "$ENV{TAVRIN_WINDOWS_DEPS}")
endif()
if(NOT TAVRIN_WINDOWS_DEPS OR NOT IS_DIRECTORY "${TAVRIN_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "TAVRIN_WINDOWS_DEPS must name the prefix printed by scripts/build-windows-deps.sh")
endif()
set(TAVRIN_WINDOWS_DEPS "${TAVRIN_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries")
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_WINDOWS_DEPS)

# Libraries, headers and packages only from the prefix and MinGW's own folder (zlib); programs
# from the build machine. The host's /usr/include is never searched.
set(CMAKE_FIND_ROOT_PATH "${TAVRIN_WINDOWS_DEPS}" /usr/${TAVRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries wherever a DLL import library sits beside them (MinGW's zlib has both).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRIN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libstdc++, libgcc and winpthread linked in: the program needs only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and gtest_discover_tests) run under Wine when it is installed.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TAVRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(TAVRIN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TAVRIN_WINE}")
  endif()
endif()
