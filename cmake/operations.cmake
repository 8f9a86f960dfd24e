# The operations, read from src/cli/operations.txt, the one list of them:
# QUIVANE_OPERATIONS holds every name in its order, and
# QUIVANE_OPERATION_SERVES_<name> the operation whose handler and manual page
# serve the name (the name itself, or the operation it is a form of), and
# QUIVANE_OPERATION_SAYS_<name> its line of description. Made
# from it here: the dispatcher's table (generated/operation_list.h), the
# program's links in the build directory and the completion scripts
# (completion/, from their templates); doc/ and cmake/install.cmake take the
# rest from these variables.
set(QUIVANE_OPERATION_LIST ${CMAKE_SOURCE_DIR}/src/cli/operations.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUIVANE_OPERATION_LIST})
file(STRINGS ${QUIVANE_OPERATION_LIST} lines REGEX "^[^#]")
set(QUIVANE_OPERATIONS)
set(rows)
foreach(line ${lines})
  set(says "")
  string(FIND "${line}" " -- " dashes)
  if(dashes GREATER -1)
    math(EXPR after "${dashes} + 4")
    string(SUBSTRING "${line}" ${after} -1 says)
    string(SUBSTRING "${line}" 0 ${dashes} line)
  endif()
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  list(LENGTH words count)
  if(count EQUAL 0)
    continue()
  endif()
  list(GET words 0 name)
  set(serves ${name})
  if(count EQUAL 2)
    list(GET words 1 serves)
  endif()
  if(count GREATER 2 OR NOT name MATCHES "^[a-z][a-z0-9_]*$" OR name IN_LIST QUIVANE_OPERATIONS
     OR says STREQUAL "" OR says MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${QUIVANE_OPERATION_LIST}: \"${line}\" is no operation: a new name, "
      "then the operation it is a form of, if any, then \" -- \" and what it does")
  endif()
  list(APPEND QUIVANE_OPERATIONS ${name})
  set(QUIVANE_OPERATION_SERVES_${name} ${serves})
  set(QUIVANE_OPERATION_SAYS_${name} "${says}")
  string(APPEND rows " \\\n    OPERATION(${name}, ${serves}, \"${says}\")")
endforeach()
foreach(name ${QUIVANE_OPERATIONS})
  set(serves ${QUIVANE_OPERATION_SERVES_${name}})
  if(NOT serves IN_LIST QUIVANE_OPERATIONS OR NOT QUIVANE_OPERATION_SERVES_${serves} STREQUAL serves)
    message(FATAL_ERROR "${QUIVANE_OPERATION_LIST}: ${name} is a form of ${serves}, "
      "which is no operation of its own")
  endif()
endforeach()

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/operation_list.h CONTENT
"// Made by the build from src/cli/operations.txt: edit that list instead.
// Each operation as OPERATION(name, served, says), in the list's order: the
// name the program answers to, the operation whose handler (cmd_<served>)
// serves it and what it does, in one line.
#pragma once

#define QUIVANE_OPERATIONS(OPERATION)${rows}
")

list(JOIN QUIVANE_OPERATIONS " " QUIVANE_OPERATION_WORDS)
foreach(script quivane.bash _quivane)
  configure_file(${CMAKE_SOURCE_DIR}/completion/${script}.in ${CMAKE_BINARY_DIR}/completion/${script} @ONLY)
endforeach()

foreach(op ${QUIVANE_OPERATIONS})
  add_custom_command(TARGET quivane POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink quivane ${CMAKE_BINARY_DIR}/${op})
endforeach()
