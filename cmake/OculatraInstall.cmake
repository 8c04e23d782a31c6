# `cmake --install`: the header, the library with its SONAME, the two
# programs; on Windows the kit for MSVC and mingw; elsewhere a CMake package
# (OculatraLib::OculatraLib), a pkg-config file, the manual pages, the Python
# package, and the copyright and changelog files.
include(CMakePackageConfigHelpers)

set(OCULATRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OculatraLib)

install(TARGETS OculatraLib EXPORT OculatraLibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET OculatraCameras)
  install(TARGETS OculatraCameras
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS OculatraTest OculatraSim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET Oculatra)
  install(TARGETS Oculatra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # `systemctl --user enable --now oculatra` keeps it running.
  configure_file(${PROJECT_SOURCE_DIR}/host/frontends/posix/systemd/oculatra.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/oculatra.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/oculatra.service DESTINATION lib/systemd/user)
  # `systemctl --user enable --now oculatra@left`: one of several cameras.
  configure_file(${PROJECT_SOURCE_DIR}/host/frontends/posix/systemd/oculatra@.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/oculatra@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/oculatra@.service DESTINATION lib/systemd/user)
endif()
if(TARGET OculatraWeb)
  install(TARGETS OculatraWeb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/web/systemd/oculatra-web.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/oculatra-web.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/oculatra-web.service DESTINATION lib/systemd/user)
endif()

if(WIN32)
  # The Windows kit: beside the mingw import library, the MSVC one and the
  # module-definition file, and a short README.
  install(FILES ${OCULATRA_MSVC_IMPORT_LIBRARY} ${PROJECT_SOURCE_DIR}/lib/OculatraLib.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/README-Windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION .)
  return()
endif()

install(EXPORT OculatraLibTargets NAMESPACE OculatraLib:: DESTINATION ${OCULATRA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OculatraLibConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OculatraLibConfig.cmake INSTALL_DESTINATION ${OCULATRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OculatraLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OculatraLibConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/OculatraLibConfigVersion.cmake DESTINATION ${OCULATRA_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/OculatraLib.pc.in ${CMAKE_CURRENT_BINARY_DIR}/OculatraLib.pc
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OculatraLib.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python package; a system package puts it where the system's Python looks.
# Its version is the project's: pip reads it from the package, so the two must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/oculatra/__init__.py python_version
  REGEX "^__version__ = ")
if(NOT python_version STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/oculatra/__init__.py says ${python_version}, the project "
    "${PROJECT_VERSION}")
endif()
set(OCULATRA_PYTHON_DIR "${CMAKE_INSTALL_DATADIR}/oculatra/python" CACHE STRING
  "Where the Python package oculatra is installed, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/oculatra DESTINATION ${OCULATRA_PYTHON_DIR}
  PATTERN __pycache__ EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/python/take_picture.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/oculatra/examples)
if(NOT WIN32)
  # Programs for the hosts' --on-saved.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/on-saved-copy
    ${PROJECT_SOURCE_DIR}/examples/on-saved-print DESTINATION ${CMAKE_INSTALL_DATADIR}/oculatra/examples)
endif()

# The copyright and changelog files, in the form Debian's tools read.
set(OCULATRA_MAINTAINER "The Oculatra developers <oculatra@users.noreply.github.com>" CACHE STRING
  "Who answers for the packages: name and mail address")
set(OCULATRA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/oculatra)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.py
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION} ${OCULATRA_MAINTAINER}
    ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.py
  COMMENT "Making the changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(oculatra_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " OCULATRA_LICENSE_TEXT_INDENTED " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${OCULATRA_DOC_DIR})
