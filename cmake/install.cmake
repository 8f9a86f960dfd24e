# Installation below the prefix given to `cmake --install --prefix` (or
# CMAKE_INSTALL_PREFIX) and DESTDIR: the program, its operation names, the
# manual pages, the README and the licence, the bash and zsh completion, and
# the library with its headers and pkg-config file. The links and the prefix are resolved when
# installing, not when configuring.
include(GNUInstallDirs)

install(TARGETS quivane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qfuse)
  install(TARGETS qfuse RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Creates the link name -> target in the directory dir below the prefix.
function(quivane_install_link dir target name)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}\")
    message(STATUS \"Installing: \${link} -> ${target}\")
    file(CREATE_LINK ${target} \"\${link}\" SYMBOLIC)")
endfunction()

foreach(op ${QUIVANE_OPERATIONS})
  quivane_install_link(${CMAKE_INSTALL_BINDIR} quivane ${op})
endforeach()

# bash-completion loads a command's completion from a file of its name.
set(QUIVANE_BASH_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_BINARY_DIR}/completion/quivane.bash DESTINATION ${QUIVANE_BASH_COMPLETIONS} RENAME quivane)
foreach(op ${QUIVANE_OPERATIONS})
  quivane_install_link(${QUIVANE_BASH_COMPLETIONS} quivane ${op})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/completion/_quivane DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
if(TARGET qfuse)
  install(FILES ${CMAKE_BINARY_DIR}/completion/qfuse.bash DESTINATION ${QUIVANE_BASH_COMPLETIONS} RENAME qfuse)
  install(FILES ${CMAKE_BINARY_DIR}/completion/_qfuse DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(QUIVANE_MANUAL_PAGES)
  install(FILES ${QUIVANE_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The library, its links by SONAME and for the linker, and its public
# headers by their paths in src/, so that api/quivane.h finds the rest of
# the interface and util/result.h through the one -I its pkg-config file
# gives: the C++ interface's public headers (those cmake/private-headers
# does not keep to it) and the outcome type they return. The lower
# interface (hfs/library.h) stays inside, as for the commands.
install(TARGETS quivane_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(QUIVANE_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/quivane)
file(GLOB QUIVANE_API_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/api/*.h)
list(REMOVE_ITEM QUIVANE_API_HEADERS ${QUIVANE_PRIVATE_HEADERS})
list(TRANSFORM QUIVANE_API_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/src/)
install(FILES ${QUIVANE_API_HEADERS} DESTINATION ${QUIVANE_HEADER_DIR}/api)
install(FILES ${CMAKE_SOURCE_DIR}/src/util/result.h DESTINATION ${QUIVANE_HEADER_DIR}/util)

# quivane.pc names the prefix given at install time (DESTDIR left out: the
# files are used from the prefix once staged there), so it is written in
# two steps: here everything else, when installing the prefix. Libs.private
# names the system libraries libquivane.so links.
function(quivane_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
quivane_pc_dir(QUIVANE_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
quivane_pc_dir(QUIVANE_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(QUIVANE_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
list(TRANSFORM QUIVANE_SHARED_SYSTEM_LIBS PREPEND -l OUTPUT_VARIABLE QUIVANE_PC_LIBS_PRIVATE)
list(JOIN QUIVANE_PC_LIBS_PRIVATE " " QUIVANE_PC_LIBS_PRIVATE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/quivane.pc.in ${CMAKE_BINARY_DIR}/generated/quivane.pc.in @ONLY)
set(pkgconfig ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(NOT IS_ABSOLUTE "${pkgconfig}")
  set(pkgconfig "\${CMAKE_INSTALL_PREFIX}/${pkgconfig}")
endif()
install(CODE "
  set(pc \"\$ENV{DESTDIR}${pkgconfig}/quivane.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_BINARY_DIR}/generated/quivane.pc.in\" \"\${pc}\" @ONLY)")
