# GoogleTest: Debian's prebuilt one natively; for a cross build, built from
# the sources Debian ships in /usr/src/googletest.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its targets come with the GTest:: names.
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# One ctest entry per test case natively; one per program under an emulator,
# where starting a program is dear.
function(oculatra_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
