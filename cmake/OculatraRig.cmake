# Whether the rig is built (OCULATRA_WITH_RIG, see OculatraFeature.cmake):
# OculatraWeb's node and OculatraRig need OculatraWeb's libraries and
# libmosquitto. Sets OCULATRA_RIG.
include(OculatraFeature)
oculatra_feature_option(RIG "the rig (OculatraWeb's node, OculatraRig)")
set(OCULATRA_RIG OFF)
if(oculatra_want STREQUAL "OFF")
  return()
endif()
set(oculatra_missing)
if(NOT OCULATRA_WEB)
  list(APPEND oculatra_missing "OculatraWeb's libraries")
endif()
oculatra_feature_module(MOSQUITTO libmosquitto libmosquitto-dev)
oculatra_feature_result(RIG "the rig" "${oculatra_missing}" OCULATRA_RIG)
