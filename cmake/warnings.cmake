# Warnings for our own targets: pixtrand_warnings(<target>).
#
# -Wmissing-field-initializers is off: protocol records are written with
# designated initializers that name only the members a command sets, and the
# rest take their declared defaults on purpose (g++ 12 warns about that form).
function(pixtrand_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
