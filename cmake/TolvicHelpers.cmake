# tolvic_target_defaults(target): our warning set and include roots.
function(tolvic_target_defaults target)
  target_compile_options(${target} PRIVATE ${TOLVIC_WARNINGS})
endfunction()

# ---- Layers -------------------------------------------------------------------------------------
#
# Every header is included by its path under app/ ("backend/database/database.h"), so app/ itself is
# never an include directory. Each layer gets an include view instead: a directory in the build tree
# holding links to exactly that layer's headers under the same relative paths. A target sees its own
# view and the views of the layers it links; the header of any other layer is simply not there, so
# an upward include fails to compile.

set(TOLVIC_APP_DIR "${PROJECT_SOURCE_DIR}/app")
set(TOLVIC_LAYER_VIEWS "${PROJECT_BINARY_DIR}/layers")

# _tolvic_link_header(header view): puts app/<header> into <view>/<header>, as a symbolic link
# where the platform allows it, else as a one-line forwarding header.
function(_tolvic_link_header header view)
  set(link "${view}/${header}")
  get_filename_component(dir "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${TOLVIC_APP_DIR}/${header}" "${link}" RESULT failed SYMBOLIC)
  if(failed)
    file(WRITE "${link}" "#pragma once\n#include \"${TOLVIC_APP_DIR}/${header}\"\n")
  endif()
endfunction()

# _tolvic_platform_sources(out files...): drops the other platform's files: *_win.cpp only on
# Windows, *_posix.cpp / *_linux.cpp elsewhere.
function(_tolvic_platform_sources out)
  set(kept "")
  foreach(file IN LISTS ARGN)
    if(WIN32 AND file MATCHES "_(posix|linux)\\.cpp$")
      continue()
    elseif(NOT WIN32 AND file MATCHES "_win\\.cpp$")
      continue()
    endif()
    list(APPEND kept "${file}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# tolvic_add_layer(<name> SOURCES <files under app/>... [PUBLIC <libs>...] [PRIVATE <libs>...])
# The library app_<name> built from exactly the listed files, with the include view of its headers.
# List lower layers as app_<layer> among the libraries; PRIVATE where no header of this layer
# includes theirs.
function(tolvic_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
  set(view "${TOLVIC_LAYER_VIEWS}/${name}")
  file(REMOVE_RECURSE "${view}")
  file(MAKE_DIRECTORY "${view}")
  _tolvic_platform_sources(files ${arg_SOURCES})
  set(sources "")
  set(headers "")
  foreach(file IN LISTS files)
    list(APPEND sources "${TOLVIC_APP_DIR}/${file}")
    if(file MATCHES "\\.h$")
      list(APPEND headers "${file}")
      _tolvic_link_header("${file}" "${view}")
    endif()
  endforeach()

  set(target app_${name})
  add_library(${target} ${TOLVIC_LAYER_LIBRARY_TYPE} ${sources})
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${view}>")
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  tolvic_target_defaults(${target})
  tolvic_precompile_headers(${target} LIBRARY)

  set_property(GLOBAL APPEND PROPERTY TOLVIC_LAYERS ${name})
  set_property(GLOBAL PROPERTY TOLVIC_LAYER_HEADERS_${name} "${headers}")
  set_property(GLOBAL PROPERTY TOLVIC_LAYER_LINKS_${name} "${arg_PUBLIC};${arg_PRIVATE}")
endfunction()

# tolvic_layer_tolerate(<name> SOURCE <file under app/> HEADERS <headers under app/>...)
# A known upward include that is being removed: only that source of the layer sees only those
# headers (through a view of their own), everything else in the layer still cannot.
function(tolvic_layer_tolerate name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "HEADERS")
  string(MAKE_C_IDENTIFIER "${arg_SOURCE}" id)
  set(view "${TOLVIC_LAYER_VIEWS}/tolerated/${id}")
  file(REMOVE_RECURSE "${view}")
  foreach(header IN LISTS arg_HEADERS)
    _tolvic_link_header("${header}" "${view}")
  endforeach()
  set_property(SOURCE "${TOLVIC_APP_DIR}/${arg_SOURCE}" TARGET_DIRECTORY app_${name}
    APPEND PROPERTY INCLUDE_DIRECTORIES "${view}")
endfunction()

# ---- Precompiled headers -------------------------------------------------------------------------
#
# The heavy third-party headers nearly every file includes, precompiled once per kind of target and
# reused by all of that kind: LIBRARY for the layers and other position-independent code, TEST for
# the test programs (adds GoogleTest). A precompiled header is only used with the flags
# it was made with, so each is made by a target of its own that carries just the flags every user
# shares: the same code model (-fPIC or -fPIE) and no macro that a user might not define (Qt adds
# one per module linked).

option(TOLVIC_PCH "Precompile the common third-party headers" ON)

set(TOLVIC_PCH_LIBRARY
  <QByteArray> <QDateTime> <QHash> <QList> <QObject> <QSet> <QString> <QStringList>
  <nlohmann/json.hpp> <qcoro/qcorotask.h>
  <exception> <functional> <map> <memory> <optional> <stdexcept> <string> <utility> <variant> <vector>)
set(TOLVIC_PCH_TEST ${TOLVIC_PCH_LIBRARY} <gtest/gtest.h> <gmock/gmock.h>)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang finds "<header>.pch" next to an -include'd header itself. Passed this way rather than
  # through -Xclang, ccache sees the path and makes it relative to the clone (CCACHE_BASEDIR).
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

# _tolvic_pch_owner(kind): the target that makes the precompiled header of <kind>.
function(_tolvic_pch_owner kind)
  set(owner tolvic_pch_${kind})
  string(TOLOWER "${owner}" owner)
  if(TARGET ${owner})
    return()
  endif()
  set(stub "${PROJECT_BINARY_DIR}/pch/${owner}.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// Builds the precompiled header only.\n")
  endif()
  add_library(${owner} OBJECT "${stub}")
  target_link_libraries(${owner} PRIVATE Qt6::Core QCoro6::Core nlohmann_json::nlohmann_json)
  if(kind STREQUAL "TEST")
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    # Programs are compiled as position-independent executables.
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(NOT MSVC)
      target_compile_options(${owner} PRIVATE -fPIE)
    endif()
  else()
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  set_target_properties(${owner} PROPERTIES AUTOMOC OFF)
  target_compile_options(${owner} PRIVATE ${TOLVIC_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the header times in it, ccache can cache the precompiled header and what uses it.
    target_compile_options(${owner} PRIVATE -Xclang -fno-pch-timestamp)
    if(CCACHE_PROGRAM)
      # A digest of the header's inputs beside it, for ccache to hash instead (TolvicPchSum.cmake).
      set_target_properties(${owner} PROPERTIES CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND};-DROOT=${PROJECT_SOURCE_DIR};-P;${PROJECT_SOURCE_DIR}/cmake/TolvicPchSum.cmake;--;${CCACHE_PROGRAM}")
    endif()
  endif()
  target_precompile_headers(${owner} PRIVATE ${TOLVIC_PCH_${kind}})
endfunction()

# tolvic_precompile_headers(target LIBRARY|TEST)
function(tolvic_precompile_headers target kind)
  if(NOT TOLVIC_PCH)
    return()
  endif()
  _tolvic_pch_owner(${kind})
  string(TOLOWER "tolvic_pch_${kind}" owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Lets ccache see which .gch a file was compiled against, so it can cache the file.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# ---- Tests ---------------------------------------------------------------------------------------

# tolvic_add_test_folder(dir): every *_test.cpp directly in tests/<dir> becomes one
# GoogleTest executable; ctest names its suites "<dir with dots>.<Suite>", each run in one process
# (tolvic_add_test_suites). It links the layers set in TOLVIC_TEST_LAYERS_<dir with underscores>,
# or every layer.
function(tolvic_add_test_folder dir)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_fixture.cpp")
  string(REPLACE "/" "." prefix "${dir}")
  string(REPLACE "/" "_" exe "${dir}")
  set(layers app)
  if(DEFINED TOLVIC_TEST_LAYERS_${exe})
    set(layers ${TOLVIC_TEST_LAYERS_${exe}})
  endif()
  set(exe "test_${exe}")
  add_executable(${exe} ${sources} ${helpers})
  target_link_libraries(${exe} PRIVATE ${layers} tolvic_test_support GTest::gtest GTest::gmock)
  tolvic_target_defaults(${exe})
  tolvic_precompile_headers(${exe} TEST)
  # The OwnNetwork tests change routes: tolvic_add_own_network_test runs them in a namespace.
  tolvic_add_test_suites(${exe} "${prefix}." EXCLUDE "^OwnNetwork"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOLVIC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tolvic_add_test_suites(exe prefix [EXCLUDE regex] [ENVIRONMENT vars...]): after `exe` is linked,
# lists its GoogleTest suites and gives ctest one test per suite, "<prefix><Suite>", in a list
# variable `<exe>_TESTS` that later test include files (test_costs.cmake) read. A suite whose every
# case skipped reports itself skipped (the test programs' main ends with 77 then).
function(tolvic_add_test_suites exe prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE" "ENVIRONMENT")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  string(REPLACE ";" "|" environment "${arg_ENVIRONMENT}")
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "EXE=$<TARGET_FILE:${exe}>"
            -D "PREFIX=${prefix}"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "OUT=${ctest_file}"
            -D "LIST_VAR=${exe}_TESTS"
            -D "EXCLUDE=${arg_EXCLUDE}"
            -D "ENVIRONMENT=${environment}"
            -P "${PROJECT_SOURCE_DIR}/cmake/TolvicTestSuites.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Runs the OwnNetwork tests `suite` of test program `exe` as ctest test `name`, in a network
# namespace of their own (tests/own_network.sh: skipped where the machine cannot make one).
function(tolvic_add_own_network_test name exe suite)
  add_test(NAME "${name}" COMMAND "${PROJECT_SOURCE_DIR}/tests/own_network.sh" "$<TARGET_FILE:${exe}>" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOLVIC_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARGN})
endfunction()
