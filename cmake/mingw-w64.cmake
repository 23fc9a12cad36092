# Cross toolchain for 64-bit Windows: Debian's mingw-w64 with POSIX threads
# (std::jthread), static runtime, third-party libraries from OVRIN_WIN_PREFIX
# (made by scripts/build-windows), and Wine to run what the build produces.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix)
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix)

if(NOT OVRIN_WIN_PREFIX)
  set(OVRIN_WIN_PREFIX $ENV{OVRIN_WIN_PREFIX})
endif()
if(NOT OVRIN_WIN_PREFIX)
  message(FATAL_ERROR "OVRIN_WIN_PREFIX: the third-party prefix made by scripts/build-windows")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVRIN_WIN_PREFIX)

# Headers and libraries only from the target's own trees; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${OVRIN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the prefix alone, never with the host's Linux libraries.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
set(ENV{PKG_CONFIG_LIBDIR} ${OVRIN_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${OVRIN_WIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One static program per target: no runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Quiet: Wine reports every stub it meets on stderr.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all /usr/lib/wine/wine64)
