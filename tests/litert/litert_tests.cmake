# The inference layer's tests (included from tests/CMakeLists.txt).
#
# tests/litert/             next to the inference library and its custom-operations library
# tests/litert/stub_runtime/ in a folder of its own whose "library" is a recording stand-in
# tests/litert/no_runtime/  in a folder of its own without any library

# The recording stand-in, with and without the delegate exports.
foreach(variant IN ITEMS full no_xnnpack)
  add_library(litert_stub_${variant} SHARED "${CMAKE_CURRENT_LIST_DIR}/stub_runtime/stub_library.cpp")
  set_target_properties(litert_stub_${variant} PROPERTIES
    OUTPUT_NAME "stub_${variant}"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/litert_stubs")
  tolvic_target_defaults(litert_stub_${variant})
endforeach()
target_compile_definitions(litert_stub_no_xnnpack PRIVATE STUB_WITHOUT_XNNPACK)

set(LITERT_STUB_DIR "${CMAKE_BINARY_DIR}/tests/litert_stubs")
set(LITERT_TEST_DEFINITIONS
  LITERT_STUB_FULL_PATH="${LITERT_STUB_DIR}/libstub_full.so"
  LITERT_STUB_NO_XNNPACK_PATH="${LITERT_STUB_DIR}/libstub_no_xnnpack.so")

if(TARGET test_litert_stub_runtime)
  # The stand-in sits in the executable's folder under the real libraries' names.
  set(dir "${CMAKE_BINARY_DIR}/tests/litert_stub_runtime")
  set_target_properties(test_litert_stub_runtime PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${dir}")
  add_dependencies(test_litert_stub_runtime litert_stub_full litert_stub_no_xnnpack)
  add_custom_command(TARGET test_litert_stub_runtime POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:litert_stub_full>" "${dir}/libtensorflowlite_c.so"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:litert_stub_full>" "${dir}/libtflite_custom_ops.so"
    VERBATIM)
  target_compile_definitions(test_litert_stub_runtime PRIVATE ${LITERT_TEST_DEFINITIONS})
endif()

if(TARGET test_litert_no_runtime)
  set_target_properties(test_litert_no_runtime PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/litert_no_runtime")
  add_dependencies(test_litert_no_runtime litert_stub_full)
  target_compile_definitions(test_litert_no_runtime PRIVATE ${LITERT_TEST_DEFINITIONS})
endif()

if(TARGET test_litert)
  target_compile_definitions(test_litert PRIVATE ${LITERT_TEST_DEFINITIONS})
endif()

if(TARGET test_litert)
  # The models and fixtures are read from the source tree; the libraries sit next to the executable.
  target_compile_definitions(test_litert PRIVATE TOLVIC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET tensorflowlite_c)
    add_dependencies(test_litert tensorflowlite_c tflite_custom_ops)
  endif()
endif()
