# Packages made by CPack from the install rules: on Linux the Debian package
# `oculatra` (`cpack -G DEB`), on Windows the kit as a zip (`cpack -G ZIP`).
set(CPACK_PACKAGE_NAME oculatra)
set(CPACK_PACKAGE_VENDOR "The Oculatra developers")
set(CPACK_PACKAGE_CONTACT "${OCULATRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera control through the Oculatra host application")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The kit is packed from what the build made (scripts/package-windows.sh
  # builds just that), not after building every test program first.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME "OculatraLib-${PROJECT_VERSION}-win32")
  else()
    set(CPACK_PACKAGE_FILE_NAME "OculatraLib-${PROJECT_VERSION}-win64")
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # oculatra_<version>_<arch>.deb
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OCULATRA_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # CPack puts the summary in front and formats the lines for the control file.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "OculatraLib is a small C library whose seven functions control a digital
camera through the separately running camera-control application Oculatra:
ping it, release the shutter and get the saved picture's path, move the zoom,
set shutter speed, aperture, output directory and comment.

This package holds the library, the console tool OculatraTest (one picture,
or the camera as a webcam), the real host Oculatra that drives cameras
through libgphoto2 (with a systemd user unit), the web page and JSON API
OculatraWeb (with a systemd user unit), the simulated host OculatraSim for
use without a camera, their manual pages, the header, CMake
package and pkg-config file for building against the library, and the Python
module oculatra.")
  # Dependencies from the binaries themselves, and a shlibs file of our own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
  # The loader's cache is renewed through dpkg's trigger, as Debian asks.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
endif()

include(CPack)
