# A desktop user's install: cmake --install <build> --prefix <prefix> (~/.local needs no root).
#   <prefix>/lib/tolvic-desktop/     the program and everything it loads from its own directory:
#                                    the layer libraries, the screens, the capture-protection
#                                    plug-in, the native library and its media module, the
#                                    inference library and its custom operations, the call window
#                                    helper, the face models (assets/models/) and the colour
#                                    emoji font (fonts/, from fonts-noto-color-emoji)
#   <prefix>/bin/TolvicDesktop       a link to the program, the command the desktop entry runs
#   <prefix>/share/applications/tolvic-desktop.desktop   the desktop entry, its Exec made absolute
#   <prefix>/share/icons/hicolor/…/apps/tolvic-desktop.* the icon, scalable and at each size
# The installed libraries find each other through the run path $ORIGIN.
set(TOLVIC_INSTALL_DIR "lib/tolvic-desktop")

get_property(layers GLOBAL PROPERTY TOLVIC_LAYERS)
set(installed TolvicDesktop tolvic_call_window screens capture_veil_plugin tolvic_native tolvic_native_media
              tensorflowlite_c tflite_custom_ops)
foreach(layer IN LISTS layers)
  list(APPEND installed app_${layer})
endforeach()
set_target_properties(${installed} PROPERTIES INSTALL_RPATH "$ORIGIN")
# (tests/CMakeLists.txt checks that building the program builds each of them.)
set_property(GLOBAL PROPERTY TOLVIC_INSTALLED_TARGETS ${installed})
install(TARGETS ${installed}
        RUNTIME DESTINATION "${TOLVIC_INSTALL_DIR}"
        LIBRARY DESTINATION "${TOLVIC_INSTALL_DIR}")
install(FILES ${TOLVIC_FACE_MODELS} DESTINATION "${TOLVIC_INSTALL_DIR}/assets/models")
install(FILES "${TOLVIC_EMOJI_FONT}" DESTINATION "${TOLVIC_INSTALL_DIR}/fonts")

set(TOLVIC_DESKTOP_ENTRY "${PROJECT_SOURCE_DIR}/assets/tolvic-desktop.desktop")
set(TOLVIC_ICON_NAME tolvic-desktop)
install(FILES "${PROJECT_SOURCE_DIR}/assets/icons/${TOLVIC_ICON_NAME}.svg" DESTINATION "share/icons/hicolor/scalable/apps")
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  install(FILES "${PROJECT_SOURCE_DIR}/assets/icons/${TOLVIC_ICON_NAME}-${size}.png"
          DESTINATION "share/icons/hicolor/${size}x${size}/apps" RENAME "${TOLVIC_ICON_NAME}.png")
endforeach()

# The command and the desktop entry name the program where this install put it.
install(CODE "set(TOLVIC_INSTALL_DIR \"${TOLVIC_INSTALL_DIR}\")\nset(TOLVIC_DESKTOP_ENTRY \"${TOLVIC_DESKTOP_ENTRY}\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_desktop_entry.cmake")
