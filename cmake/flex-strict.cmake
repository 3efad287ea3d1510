# Runs flex with the arguments after "--", as flex_target gives them, and fails on any warning
# that flex writes, as that the default rule can be matched under nodefault: such a scanner
# builds, and stops with "flex scanner jammed" at the first byte that no rule matches.
# Usage: cmake -DFLEX=PATH -P flex-strict.cmake -- ARGUMENTS...
set(arguments "")
set(after FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after)
    list(APPEND arguments "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after TRUE)
  endif()
endforeach()
execute_process(COMMAND ${FLEX} ${arguments} RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  # The generated scanner would be taken as up to date by the next build.
  list(FILTER arguments INCLUDE REGEX "^-o")
  foreach(output ${arguments})
    string(SUBSTRING "${output}" 2 -1 output)
    file(REMOVE "${output}")
  endforeach()
  message(FATAL_ERROR "${warnings}flex failed or warned (status ${status}): the scanner is not made")
endif()
