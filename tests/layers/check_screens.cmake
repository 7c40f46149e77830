# cmake -DSCREENS=<dir> -P check_screens.cmake
# The screens read and change data only through the engine's repositories: no file under <dir>
# includes a header of the database layer other than the row and value types and the live-read
# handle the repositories hand out, and none holds the text of an SQL statement. Each finding is
# printed as <file>:<line>: <what>; any finding fails.
#
# Allowed: tables.h (row structs and the enums in them), stored_enums.h, timestamp.h,
# live_query.h (the handle a repository's watch answers with) and contact_order.h (the name
# order the contact list sorts by, as the contacts' index does). Everything else there (the
# database, its connection and executor, the query builder) runs statements.
set(allowed tables.h stored_enums.h timestamp.h live_query.h contact_order.h)
# Statement openings in capitals, as this code base writes SQL; a word boundary before each.
set(boundary "(^|[^A-Za-z0-9_])")
set(statements
  "SELECT[ \t\r\n]"
  "INSERT[ \t]+(OR[ \t]+[A-Z]+[ \t]+)?INTO[ \t]"
  "UPDATE[ \t]+[^ \t\r\n]+[ \t]+SET[ \t]"
  "DELETE[ \t]+FROM[ \t]")
set(include_pattern "#[ \t]*include[ \t]*[<\"]backend/database/([A-Za-z0-9_./-]+)[>\"]")

if(NOT IS_DIRECTORY "${SCREENS}")
  message(FATAL_ERROR "${SCREENS} is not a directory")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${SCREENS}/*.h" "${SCREENS}/*.cpp" "${SCREENS}/*.qml" "${SCREENS}/*.js" "${SCREENS}/*.mjs")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SCREENS}")
endif()

set(findings 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  set(suspect FALSE)
  if(text MATCHES "backend/database/")
    set(suspect TRUE)
  endif()
  foreach(statement IN LISTS statements)
    if(text MATCHES "${boundary}${statement}")
      set(suspect TRUE)
    endif()
  endforeach()
  if(NOT suspect)
    continue()
  endif()
  # Line by line only where something may be wrong: most files are read once, whole.
  file(RELATIVE_PATH shown "${SCREENS}" "${file}")
  # Split into lines by hand: the characters that mean something in a CMake list are kept out
  # of the way first, so that every line is one element.
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${include_pattern}")
      list(FIND allowed "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1)
        message(NOTICE "${shown}:${number}: includes the database's backend/database/${CMAKE_MATCH_1}")
        math(EXPR findings "${findings} + 1")
      endif()
    endif()
    foreach(statement IN LISTS statements)
      if(line MATCHES "${boundary}${statement}")
        string(STRIP "${line}" line)
        foreach(pair "<bs>;\\" "<lb>;[" "<rb>;]")
          list(GET pair 0 mark)
          list(GET pair 1 character)
          string(REPLACE "${mark}" "${character}" line "${line}")
        endforeach()
        message(NOTICE "${shown}:${number}: SQL statement text: ${line}")
        math(EXPR findings "${findings} + 1")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(findings GREATER 0)
  message(FATAL_ERROR "${findings} reads or writes of the screens around the engine")
endif()
message(STATUS "${count} files of the screens read through the engine")
