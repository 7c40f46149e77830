# What a test costs the machine beyond one core, read by ctest after the test programs have named
# their tests (tests/CMakeLists.txt and tests/e2e/CMakeLists.txt append it to TEST_INCLUDE_FILES
# after the programs' own files, so it sees every test by name: a suite of a test program, or a case
# of the end-to-end program).
#
# A test that starts processes of its own holds as many processors as they keep busy, so that
# `ctest -j N` never runs more of them at once than N cores carry (ctest counts a test that asks
# for more than N as N: it then runs alone). Each is labelled `heavy`: `ctest -LE heavy` runs the
# rest quickly, `ctest -L heavy` only these.
#
# Pairs of a regular expression over the test's name and its processors; the first match counts.
set(_tolvic_test_costs
  # Two program windows (driver, each with its X server), peers and the call windows' Chromium.
  "^e2e\\.CallE2eTest\\." 6
  # A driver (the program and its X server) or two, peers and the local server.
  "^e2e\\." 4
  # The test again in a process of its own on an X server of its own, drawing with Mesa's software
  # OpenGL (its threads are kept to the processors held, below).
  "^ui\\.media\\.(RoundedClipTest|AttachmentVideoPictureTest|LongTextDrawingTest|PreviewClosingTest)$" 4
  # The call window's helper (Chromium's processes) on an X server of the test's own.
  "^ui\\.call\\.CallWindowOpeningTest$" 3
  # The program on an X server of its own.
  "^host\\.TolvicDesktop$" 3
  # The program (twice, beside a private session bus) or the peer, started under the sanitizers.
  "^main\\.(ProgramInstance|StartUpLibraries|MissingNativeLibrary)$" 2
  # A helper process started, and killed, dozens of times.
  "^backend\\.e2ee\\.DecryptCrash$" 2
)

get_cmake_property(_tolvic_variables VARIABLES)
foreach(_tolvic_list IN LISTS _tolvic_variables)
  if(NOT _tolvic_list MATCHES "^test_.*_TESTS$")
    continue()
  endif()
  foreach(_tolvic_test IN LISTS ${_tolvic_list})
    set(_tolvic_pairs ${_tolvic_test_costs})
    while(_tolvic_pairs)
      list(POP_FRONT _tolvic_pairs _tolvic_pattern _tolvic_processors)
      if(_tolvic_test MATCHES "${_tolvic_pattern}")
        set_tests_properties("${_tolvic_test}" PROPERTIES PROCESSORS ${_tolvic_processors} LABELS heavy)
        if(_tolvic_test MATCHES "^e2e\\.")
          # The cases sharing the local server run one after another from the start of the run
          # (tests/e2e/CMakeLists.txt), the other tests beside them.
          set_tests_properties("${_tolvic_test}" PROPERTIES COST 10000)
        endif()
        if(_tolvic_test MATCHES "^ui\\.media\\.")
          # Mesa's software OpenGL starts a drawing thread per core unless told otherwise; the
          # drawing process inherits this. A longer time-out: every wait in it is on a condition.
          set_tests_properties("${_tolvic_test}" PROPERTIES ENVIRONMENT_MODIFICATION "LP_NUM_THREADS=set:${_tolvic_processors}" TIMEOUT 900)
        endif()
        break()
      endif()
    endwhile()
  endforeach()
endforeach()

# The slow-link and link-failure suites wait on answers paced like links of a few KiB a second, held
# or dribbled, and keep no processor busy: they start first, beside the rest (the 1 MiB one takes
# over four minutes, a history of ten dribbled answers two), with a longer time-out than their
# single case would get.
foreach(_tolvic_list IN LISTS _tolvic_variables)
  if(NOT _tolvic_list MATCHES "^test_.*_TESTS$")
    continue()
  endif()
  foreach(_tolvic_test IN LISTS ${_tolvic_list})
    if(_tolvic_test MATCHES "^backend\\.repository\\.(SlowLink|LinkFailure)")
      set_tests_properties("${_tolvic_test}" PROPERTIES COST 15000 TIMEOUT 900)
    endif()
    # Ten dribbled answers one after another (a window of 10 s each) before the case itself.
    if(_tolvic_test MATCHES "^e2e\\.HeldSendTest\\..*AfterTenDribbledAnswers$")
      set_tests_properties("${_tolvic_test}" PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endforeach()
