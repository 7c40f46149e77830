# Run as a script after a test program is linked: asks the program for its GoogleTest cases and
# writes a ctest file with one test per suite, "<prefix><Suite>", running that suite's cases in one
# process. A process per case paid the program's start (the sanitizers' start, the Qt libraries,
# a QML engine's modules) once for every case; per suite it is paid once, and the suite's output
# still names the case that failed.
#
# Variables: EXE (the program), PREFIX, WORKING_DIR, OUT (the ctest file written), LIST_VAR (the
# variable the file fills with the tests' names), EXCLUDE (a regular expression over suite names
# that are added elsewhere), ENVIRONMENT (';'-separated with '|' in place of ';').

cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests ended with ${result}:\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ")
    if(suite)
      math(EXPR cases_${suite_key} "${cases_${suite_key}} + 1")
    endif()
  elseif(line MATCHES "^([^ #]+)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" suite_key)
    if(EXCLUDE AND suite MATCHES "${EXCLUDE}")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(cases_${suite_key} 0)
    endif()
  endif()
endforeach()

string(REPLACE "|" ";" environment "${ENVIRONMENT}")
set(script "set(${LIST_VAR} \"\")\n")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" suite_key)
  set(cases ${cases_${suite_key}})
  set(name "${PREFIX}${suite}")
  # A case that hangs is caught by its own waits long before this; the budget only bounds a suite
  # whose cases are each slow on a loaded machine.
  math(EXPR timeout "300 + 30 * ${cases}")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  set(env_args "")
  foreach(item IN LISTS environment)
    string(APPEND env_args " [==[${item}]==]")
  endforeach()
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " SKIP_RETURN_CODE 77 TIMEOUT ${timeout} ENVIRONMENT${env_args})\n"
    "list(APPEND ${LIST_VAR} [==[${name}]==])\n")
endforeach()
file(WRITE "${OUT}" "${script}")
