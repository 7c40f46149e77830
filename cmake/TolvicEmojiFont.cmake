# The colour emoji font the program carries: Debian's fonts-noto-color-emoji (scripts/install-deps
# installs it), copied from the package at build time into fonts/ beside each program that shows
# the screens, and installed with the program (cmake/TolvicInstall.cmake). The screens load it at
# start where the system has no such font (app/ui/components/emoji_text.h). It is not kept in the
# repository.
find_file(TOLVIC_EMOJI_FONT NotoColorEmoji.ttf PATHS /usr/share/fonts/truetype/noto NO_DEFAULT_PATH
          DOC "The colour emoji font the program carries (from fonts-noto-color-emoji)")
if(NOT TOLVIC_EMOJI_FONT)
  message(FATAL_ERROR "NotoColorEmoji.ttf not found: install fonts-noto-color-emoji (scripts/install-deps)")
endif()

# Puts the font into fonts/ beside `target`'s file when the target is built.
function(tolvic_emoji_font_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/fonts"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TOLVIC_EMOJI_FONT}" "$<TARGET_FILE_DIR:${target}>/fonts/"
    VERBATIM)
endfunction()
