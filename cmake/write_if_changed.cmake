# pixtrand_write_if_changed(<file> <content>): writes content to file only
# when it differs, so generated sources that did not change trigger no
# rebuild. Usable from CMakeLists and from -P scripts.
function(pixtrand_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()
