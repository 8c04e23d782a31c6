# `cmake --install`: the header, the library with its SONAME, the two
# programs, a CMake package (OculatraLib::OculatraLib) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(OCULATRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OculatraLib)

install(TARGETS OculatraLib EXPORT OculatraLibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS OculatraTest OculatraSim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

install(FILES ${PROJECT_SOURCE_DIR}/python/oculatra.py ${PROJECT_SOURCE_DIR}/python/take_picture.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/oculatra/python)
