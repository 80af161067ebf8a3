# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, which is
# the one whose libstdc++ has std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNOK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNOK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNOK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VARNOK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VARNOK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries come from the mingw sysroot and from the cross-built dependencies, never from the
# build machine's own /usr; programs (pkg-config, python) come from the build machine.
set(VARNOK_MINGW_DEPS_PREFIX "" CACHE PATH "Where scripts/build-windows installed the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${VARNOK_MINGW_TRIPLE} ${VARNOK_MINGW_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read only the cross-built .pc files.
if(VARNOK_MINGW_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${VARNOK_MINGW_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Static zlib and runtime: the executables run on a bare Windows (and under wine) without the mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the Windows test executables under wine.
find_program(VARNOK_WINE wine)
if(VARNOK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOK_WINE})
endif()
set(ZLIB_USE_STATIC_LIBS ON)
