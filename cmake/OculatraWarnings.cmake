# Warnings are errors in our own code; third-party headers are included as SYSTEM.
function(oculatra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
