# Optional parts of the build that need libraries of their own: each has an
# option OCULATRA_WITH_<NAME> that is AUTO (built when they are found), ON
# (configuring fails without them: packages use it) or OFF. Both parts are
# built for Linux only.

# Declares the option; sets oculatra_want to AUTO, ON or OFF.
macro(oculatra_feature_option name what)
  set(OCULATRA_WITH_${name} AUTO CACHE STRING "Build ${what}: AUTO, ON or OFF")
  set_property(CACHE OCULATRA_WITH_${name} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${OCULATRA_WITH_${name}}" oculatra_want)
  if(NOT oculatra_want MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "OCULATRA_WITH_${name} is AUTO, ON or OFF, not '${OCULATRA_WITH_${name}}'")
  endif()
  if(NOT OCULATRA_PLATFORM STREQUAL "posix")
    if(oculatra_want STREQUAL "ON")
      message(FATAL_ERROR "OCULATRA_WITH_${name} is ON, but ${what} is built for Linux only")
    endif()
    set(oculatra_want OFF)
  endif()
endmacro()

# Looks for a pkg-config module as `prefix` (PkgConfig::<prefix>); adds it to
# oculatra_missing, with the Debian package that has it, when it is not found.
macro(oculatra_feature_module prefix module package)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  endif()
  if(NOT ${prefix}_FOUND)
    list(APPEND oculatra_missing "${module} (${package})")
  endif()
endmacro()

# After the search: sets `result_var` to whether the part is built, given
# the list of what is missing.
function(oculatra_feature_result name what missing result_var)
  if(NOT missing)
    set(${result_var} ON PARENT_SCOPE)
    return()
  endif()
  list(JOIN missing ", " missing)
  if(oculatra_want STREQUAL "ON")
    message(FATAL_ERROR "OCULATRA_WITH_${name} is ON, but these are missing: ${missing}")
  endif()
  message(STATUS "${what} is not built; missing: ${missing}")
  set(${result_var} OFF PARENT_SCOPE)
endfunction()
