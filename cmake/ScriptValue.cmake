# brezlo_script_value(VAR SCRIPT NAME)
#
# Sets VAR to the number that the shell script SCRIPT assigns to NAME on a
# line of its own (`NAME=123`), so that a value that a script owns is
# written once, there.
function(brezlo_script_value var script name)
  file(STRINGS ${script} line REGEX "^${name}=")
  string(REGEX REPLACE "^${name}=([0-9]+).*" "\\1" value "${line}")
  if(NOT value MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${script} assigns no number to ${name}")
  endif()
  set(${var} ${value} PARENT_SCOPE)
endfunction()
