# -DPIXTRAND_SANITIZE=thread|address|undefined builds everything with that sanitizer.
set(PIXTRAND_SANITIZE "" CACHE STRING "Sanitizer to build with (thread, address, undefined)")
if(PIXTRAND_SANITIZE)
  add_compile_options(-fsanitize=${PIXTRAND_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PIXTRAND_SANITIZE})
endif()
