# A desktop user's install into a fresh prefix: the program, its helpers, its colour emoji font,
# the desktop entry and the icon where a desktop finds them; the entry valid and starting the
# installed program, which loads nothing from the build tree and, without a display, ends with
# status 1 and one line.
# cmake -DBUILD_DIR=<build> -DPREFIX=<new directory> -DVALIDATOR=<desktop-file-validate> -P check_install.cmake
if(NOT VALIDATOR)
  message(FATAL_ERROR "desktop-file-validate is not installed (scripts/install-deps installs desktop-file-utils)")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()

set(failures "")
set(app "${PREFIX}/lib/tolvic-desktop")
foreach(file IN ITEMS TolvicDesktop tolvic_call_window libapp_core.so libapp_face.so libapp_media.so libscreens.so capture_veil_plugin.so
                      tolvic_native.so tolvic_native_media.so libtensorflowlite_c.so libtflite_custom_ops.so
                      assets/models/face_detection_back.tflite assets/models/face_landmark.tflite
                      assets/models/iris_landmark.tflite assets/models/mobilefacenet.tflite fonts/NotoColorEmoji.ttf
                      ../../share/icons/hicolor/scalable/apps/tolvic-desktop.svg
                      ../../share/icons/hicolor/48x48/apps/tolvic-desktop.png)
  if(NOT EXISTS "${app}/${file}")
    string(APPEND failures "\n  missing ${app}/${file}")
  endif()
endforeach()

# The entry: named as the program names itself to the desktop and its notifications, valid, and
# running the installed command, a link to the installed program.
set(entry "${PREFIX}/share/applications/tolvic-desktop.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "no desktop entry ${entry}${failures}")
endif()
execute_process(COMMAND "${VALIDATOR}" "${entry}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  string(APPEND failures "\n  desktop-file-validate: ${out}")
endif()
file(STRINGS "${entry}" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=\"${PREFIX}/bin/TolvicDesktop\"")
  string(APPEND failures "\n  ${exec} is not the installed command ${PREFIX}/bin/TolvicDesktop")
endif()
file(REAL_PATH "${PREFIX}/bin/TolvicDesktop" command)
file(REAL_PATH "${app}/TolvicDesktop" program)
if(NOT IS_SYMLINK "${PREFIX}/bin/TolvicDesktop" OR NOT command STREQUAL program)
  string(APPEND failures "\n  ${PREFIX}/bin/TolvicDesktop does not lead to ${program}")
endif()

# Every library the program and the face layer load comes from the system or the install.
foreach(binary IN ITEMS TolvicDesktop libapp_face.so libapp_media.so)
  execute_process(COMMAND ldd "${app}/${binary}" OUTPUT_VARIABLE libraries ERROR_VARIABLE libraries)
  # (The prefix may lie inside the build tree.)
  string(REPLACE "${PREFIX}/" "<prefix>/" libraries "${libraries}")
  string(FIND "${libraries}" "${BUILD_DIR}" inBuild)
  if(NOT inBuild EQUAL -1 OR libraries MATCHES "not found")
    string(APPEND failures "\n  ${binary} does not load from the install alone:\n${libraries}")
  endif()
endforeach()

# Started as the desktop would start it, but without a display.
file(MAKE_DIRECTORY "${PREFIX}/home")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
                        --unset=XDG_SESSION_TYPE "HOME=${PREFIX}/home" "${PREFIX}/bin/TolvicDesktop"
                WORKING_DIRECTORY "${PREFIX}/home"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error TIMEOUT 120)
string(STRIP "${error}" error)
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT error MATCHES "^Tolvic Desktop needs a graphical session[^\n]*$")
  string(APPEND failures "\n  without a display: status ${status}, output '${out}', errors '${error}'")
endif()

if(failures)
  message(FATAL_ERROR "the install into ${PREFIX}:${failures}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
