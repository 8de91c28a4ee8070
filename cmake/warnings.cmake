# Warnings for our own targets: pixtrand_warnings(<target>).
function(pixtrand_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
