# Whether the real host Oculatra is built (OCULATRA_WITH_GPHOTO2, see
# OculatraFeature.cmake): it needs libgphoto2, exiv2 and libudev. Sets
# OCULATRA_REAL_HOST.
include(OculatraFeature)
oculatra_feature_option(GPHOTO2 "The real host Oculatra")
set(OCULATRA_REAL_HOST OFF)
if(oculatra_want STREQUAL "OFF")
  return()
endif()

set(oculatra_missing)
oculatra_feature_module(GPHOTO2 libgphoto2 libgphoto2-dev)
oculatra_feature_module(EXIV2 exiv2 libexiv2-dev)
oculatra_feature_module(UDEV libudev libudev-dev)
oculatra_feature_result(GPHOTO2 "The real host Oculatra" "${oculatra_missing}" OCULATRA_REAL_HOST)
