# Run by cmake --install (cmake/TolvicInstall.cmake): the command <prefix>/bin/TolvicDesktop, a
# link to the installed program, and the desktop entry, whose Exec names that command by its
# absolute path (a desktop session's PATH need not hold <prefix>/bin).
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${prefix}/bin")
file(CREATE_LINK "../${TOLVIC_INSTALL_DIR}/TolvicDesktop" "${prefix}/bin/TolvicDesktop" SYMBOLIC)
message(STATUS "Installing: ${prefix}/bin/TolvicDesktop")

file(READ "${TOLVIC_DESKTOP_ENTRY}" entry)
set(command "${CMAKE_INSTALL_PREFIX}/bin/TolvicDesktop")
# Within the quotes of an Exec argument, '"', '`', '$' and '\' are escaped with a backslash, and
# then, as in every string value, each backslash is written twice.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" command "${command}")
string(REPLACE "\\" "\\\\" command "${command}")
string(REPLACE "\nExec=TolvicDesktop\n" "\nExec=\"${command}\"\n" installed "${entry}")
if(installed STREQUAL entry)
  message(FATAL_ERROR "${TOLVIC_DESKTOP_ENTRY} has no line Exec=TolvicDesktop")
endif()
file(MAKE_DIRECTORY "${prefix}/share/applications")
file(WRITE "${prefix}/share/applications/tolvic-desktop.desktop" "${installed}")
message(STATUS "Installing: ${prefix}/share/applications/tolvic-desktop.desktop")
