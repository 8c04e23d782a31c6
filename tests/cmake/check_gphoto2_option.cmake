# Configures the project with every pkg-config module hidden, as on a machine
# without libgphoto2: OCULATRA_WITH_GPHOTO2=ON must fail at configure time and
# name what is missing; AUTO must configure, without the real host.
# Usage: cmake -DSOURCE=<tree> -DWORK=<scratch dir> -P check_gphoto2_option.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/no-modules")

function(configure want result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${WORK}/no-modules PKG_CONFIG_PATH=
            ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${want} -DOCULATRA_WITH_GPHOTO2=${want}
            -DOCULATRA_BUILD_TESTS=OFF -DOCULATRA_BUILD_BENCH=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

configure(ON result output)
if(result EQUAL 0)
  message(FATAL_ERROR "OCULATRA_WITH_GPHOTO2=ON configured without libgphoto2:\n${output}")
endif()
if(NOT output MATCHES "OCULATRA_WITH_GPHOTO2 is ON, but these are missing: libgphoto2")
  message(FATAL_ERROR "the failure does not say what is missing:\n${output}")
endif()

configure(AUTO result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "OCULATRA_WITH_GPHOTO2=AUTO failed without libgphoto2:\n${output}")
endif()
if(NOT output MATCHES "The real host Oculatra is not built; missing: libgphoto2")
  message(FATAL_ERROR "AUTO does not say that the real host is left out:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK}")
