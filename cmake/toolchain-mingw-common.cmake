# Shared by the mingw-w64 toolchain files, which set OCULATRA_MINGW_PREFIX and
# OCULATRA_WINE_ARCH first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${OCULATRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OCULATRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OCULATRA_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${OCULATRA_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${OCULATRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (and winpthread) are linked in: the programs need
# only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, through the loader for this architecture.
get_filename_component(OCULATRA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(OCULATRA_WINE ${OCULATRA_WINE_RUN} ${OCULATRA_WINE_ARCH})
set(CMAKE_CROSSCOMPILING_EMULATOR ${OCULATRA_WINE})
