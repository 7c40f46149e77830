# tolvic_target_defaults(target): our warning set and include roots.
function(tolvic_target_defaults target)
  target_compile_options(${target} PRIVATE ${TOLVIC_WARNINGS})
endfunction()

# tolvic_add_test_folder(dir): every *_test.cpp directly in tests/<dir> becomes one
# GoogleTest executable; ctest names its cases "<dir with dots>.<Suite>.<Case>".
function(tolvic_add_test_folder dir)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_fixture.cpp")
  string(REPLACE "/" "." prefix "${dir}")
  string(REPLACE "/" "_" exe "${dir}")
  set(exe "test_${exe}")
  add_executable(${exe} ${sources} ${helpers})
  target_link_libraries(${exe} PRIVATE app tolvic_test_support GTest::gtest GTest::gmock)
  tolvic_target_defaults(${exe})
  gtest_discover_tests(${exe}
    TEST_PREFIX "${prefix}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOLVIC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
