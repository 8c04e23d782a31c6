# The same sources for 64-bit Windows (g++-mingw-w64-x86-64): runs under a
# 64-bit Wine on machines that cannot execute 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(OCULATRA_MINGW_PREFIX x86_64-w64-mingw32)
set(OCULATRA_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
