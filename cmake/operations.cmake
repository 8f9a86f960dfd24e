# The operations, read from src/cli/operations.txt, the one list of them:
# QUIVANE_OPERATIONS holds every name in its order,
# QUIVANE_OPERATION_SERVES_<name> the operation whose handler and manual page
# serve the name (the name itself, or the operation it is a form of), and
# QUIVANE_OPERATION_OPERANDS_<name> and QUIVANE_OPERATION_VALUES_<name> what
# completion offers for its operands and its options that take a value, and
# QUIVANE_OPERATION_SAYS_<name> its line of description.
# Made from it here: the dispatcher's table (generated/operation_list.h),
# the program's links in the build directory and the completion scripts
# (completion/, from their templates); doc/ and cmake/install.cmake take the
# rest from these variables.
set(QUIVANE_OPERATION_LIST ${CMAKE_SOURCE_DIR}/src/cli/operations.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUIVANE_OPERATION_LIST})
file(STRINGS ${QUIVANE_OPERATION_LIST} lines REGEX "^[^#]")
set(QUIVANE_OPERATIONS)
set(rows)
set(operand_kinds hfs host copy volumes none)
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
  set(operands)
  set(values)
  if(count GREATER 1)
    list(GET words 1 second)
    if(second IN_LIST operand_kinds)
      set(operands ${second})
      if(count GREATER 2)
        list(SUBLIST words 2 -1 values)
      endif()
    elseif(count EQUAL 2)
      set(serves ${second})
    endif()
  endif()
  set(fine TRUE)
  foreach(value ${values})
    if(NOT value MATCHES "^[-+][A-Za-z0-9]$")
      set(fine FALSE)
    endif()
  endforeach()
  if(NOT fine OR (serves STREQUAL name AND NOT operands) OR NOT name MATCHES "^[a-z][a-z0-9_]*$"
     OR name IN_LIST QUIVANE_OPERATIONS OR says STREQUAL "" OR says MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${QUIVANE_OPERATION_LIST}: \"${line}\" is no operation: a new name, "
      "then the operation it is a form of, or its operands (${operand_kinds}) and the options "
      "that take a value, then \" -- \" and what it does")
  endif()
  list(APPEND QUIVANE_OPERATIONS ${name})
  set(QUIVANE_OPERATION_SERVES_${name} ${serves})
  set(QUIVANE_OPERATION_OPERANDS_${name} ${operands})
  set(QUIVANE_OPERATION_VALUES_${name} ${values})
  set(QUIVANE_OPERATION_SAYS_${name} "${says}")
  string(APPEND rows " \\\n    OPERATION(${name}, ${serves}, \"${says}\")")
endforeach()
# The completion scripts' tables: each name's operands and options that
# take a value, a form's those of its operation.
set(QUIVANE_COMPLETION_OPERANDS_BASH)
set(QUIVANE_COMPLETION_VALUES_BASH)
set(QUIVANE_COMPLETION_OPERANDS_ZSH)
set(QUIVANE_COMPLETION_VALUES_ZSH)
foreach(name ${QUIVANE_OPERATIONS})
  set(serves ${QUIVANE_OPERATION_SERVES_${name}})
  if(NOT serves IN_LIST QUIVANE_OPERATIONS OR NOT QUIVANE_OPERATION_SERVES_${serves} STREQUAL serves)
    message(FATAL_ERROR "${QUIVANE_OPERATION_LIST}: ${name} is a form of ${serves}, "
      "which is no operation of its own")
  endif()
  set(operands ${QUIVANE_OPERATION_OPERANDS_${serves}})
  list(JOIN QUIVANE_OPERATION_VALUES_${serves} " " values)
  string(APPEND QUIVANE_COMPLETION_OPERANDS_BASH " [${name}]=${operands}")
  string(APPEND QUIVANE_COMPLETION_VALUES_BASH " [${name}]='${values}'")
  string(APPEND QUIVANE_COMPLETION_OPERANDS_ZSH " ${name} ${operands}")
  string(APPEND QUIVANE_COMPLETION_VALUES_ZSH " ${name} '${values}'")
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
