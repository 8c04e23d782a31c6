# Warnings are errors in our own code; third-party headers are included as SYSTEM.
function(oculatra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(OCULATRA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis reports false positives in the standard library
    # (std::function, std::regex) once the sanitizers instrument it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
