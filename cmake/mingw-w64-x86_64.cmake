# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads:
# std::thread and std::mutex need them), linked statically so the programs
# run under Wine or on Windows without the MinGW runtime DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELK_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PELK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
