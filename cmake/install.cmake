# Installation below the prefix given to `cmake --install --prefix` (or
# CMAKE_INSTALL_PREFIX) and DESTDIR: the program, its operation names, the
# manual pages and the bash and zsh completion. The links and the prefix are
# resolved when installing, not when configuring.
include(GNUInstallDirs)

install(TARGETS quivane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

if(QUIVANE_MANUAL_PAGES)
  install(FILES ${QUIVANE_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
