# Cross-build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686):
# the deliverables.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(OCULATRA_MINGW_PREFIX i686-w64-mingw32)
set(OCULATRA_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
