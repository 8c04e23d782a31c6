# The platform backend is picked here, once, from the target system: the core
# sources never test for the platform themselves.
if(WIN32)
  set(OCULATRA_PLATFORM "win32")
else()
  set(OCULATRA_PLATFORM "posix")
endif()
message(STATUS "Oculatra platform backend: ${OCULATRA_PLATFORM}")
