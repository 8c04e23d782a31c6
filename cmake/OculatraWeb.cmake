# Whether OculatraWeb is built (OCULATRA_WITH_WEB, see OculatraFeature.cmake):
# it needs cpp-httplib, nlohmann-json and libturbojpeg. Sets OCULATRA_WEB.
include(OculatraFeature)
oculatra_feature_option(WEB "OculatraWeb")
set(OCULATRA_WEB OFF)
if(oculatra_want STREQUAL "OFF")
  return()
endif()

find_package(Threads)
find_package(nlohmann_json 3 QUIET)
set(oculatra_missing)
oculatra_feature_module(HTTPLIB cpp-httplib libcpp-httplib-dev)
oculatra_feature_module(TURBOJPEG libturbojpeg libturbojpeg0-dev)
if(NOT nlohmann_json_FOUND)
  list(APPEND oculatra_missing "nlohmann-json (nlohmann-json3-dev)")
endif()
oculatra_feature_result(WEB "OculatraWeb" "${oculatra_missing}" OCULATRA_WEB)
