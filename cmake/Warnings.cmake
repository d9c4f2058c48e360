# Our own targets build with every common warning; CVT_WERROR makes them fail
# the build. It stays off for consumers, whose compiler may warn where ours
# does not.
function(cvt_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2)
  if(CVT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
