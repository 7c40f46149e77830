# Building TARGET alone (as scripts/run does) makes each of FILES: every one of them is the output of
# a command ninja runs for TARGET, whatever is built already.
# cmake -DNINJA=<ninja> -DBUILD_DIR=<build> -DTARGET=<target> -DFILES=<path>|<path>|… -P check_target_builds.cmake
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t commands "${TARGET}"
                RESULT_VARIABLE status OUTPUT_VARIABLE commands ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t commands ${TARGET} failed (${status}): ${error}")
endif()
string(REPLACE "|" ";" files "${FILES}")
list(LENGTH files count)
if(count LESS 2)
  message(FATAL_ERROR "no files to look for: '${FILES}'")
endif()
set(missing "")
foreach(file IN LISTS files)
  file(RELATIVE_PATH relative "${BUILD_DIR}" "${file}")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${relative}")
  if(NOT commands MATCHES "(^|\n)[^\n]* -o ${pattern}( |\n)")
    string(APPEND missing "\n  ${relative}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "building ${TARGET} alone does not make:${missing}")
endif()
