# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (GCC, the posix
# thread model, so std::thread and std::mutex work), and runs the built
# programs with Wine. Dependencies come from the prefix that
# scripts/setup-deps-windows.sh builds (KVO_WINDOWS_DEPS, default
# <build>/deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KVO_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KVO_MINGW_TRIPLET}-windres)

if(NOT KVO_WINDOWS_DEPS)
  if(DEFINED ENV{KVO_WINDOWS_DEPS})
    set(KVO_WINDOWS_DEPS $ENV{KVO_WINDOWS_DEPS})
  else()
    set(KVO_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)
  endif()
endif()
set(KVO_WINDOWS_DEPS ${KVO_WINDOWS_DEPS} CACHE PATH "Prefix of the cross-built dependencies")
# The compiler checks read this file again in scratch projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KVO_MINGW_TRIPLET} ${KVO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe files through Wine; the prefix and the quiet log come
# from the test preset's environment.
find_program(KVO_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVO_WINE})
