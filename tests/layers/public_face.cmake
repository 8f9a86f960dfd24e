# The headers a layer above the C++ interface sees: a source including one
# of the layers behind the interface fails to compile for want of the
# header, and one including the interface's face compiles.
#   cmake -DCOMPILER=c++ -DINCLUDES="dir|dir|..." -DSCRATCH=dir -P public_face.cmake
# INCLUDES are the layer's include directories, as its sources get them.
# Prints one line per header that is seen where it must not be, or not
# seen where it must, and fails then.

# Behind the interface: the library's interface, and the B*-tree, catalog,
# volume, checker, block cache and on-disk records within it; the
# interface's own private headers.
set(hidden
  hfs/library.h
  hfs/format/records.h
  hfs/btree/btree.h
  hfs/catalog/listing.h
  hfs/catalog/catalog.h
  hfs/catalog/calls.h
  hfs/volume/volume.h
  hfs/volume/fork.h
  hfs/check/check.h
  hfs/io/block_cache.h
  hfs/io/medium.h
  api/hfs_driver.h
  api/c_text.h)
# The face: the interface, the outcome type its calls return, and the
# format's constants.
set(seen
  api/quivane.h
  util/result.h
  hfs/format/volume_format.h)

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=c++20 -fsyntax-only)
foreach(dir ${dirs})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${SCRATCH})

# Compiles a source of one include of header: sets ok and out (the
# compiler's messages).
function(compile_probe header)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${SCRATCH}/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    set(ok TRUE PARENT_SCOPE)
  else()
    set(ok FALSE PARENT_SCOPE)
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(wrong 0)
foreach(header ${hidden})
  compile_probe(${header})
  # Refused for the missing header itself (GCC: "No such file or
  # directory", clang: "file not found"), not for anything else.
  string(FIND "${out}" "${header}" named)
  if(ok)
    message("${header}: seen above the interface")
    math(EXPR wrong "${wrong} + 1")
  elseif(named EQUAL -1 OR NOT out MATCHES "No such file or directory|file not found")
    message("${header}: refused, but not for want of the header:\n${out}")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
foreach(header ${seen})
  compile_probe(${header})
  if(NOT ok)
    message("${header}: not seen above the interface:\n${out}")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} header(s) against the public face")
endif()
