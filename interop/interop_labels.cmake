# Read by ctest after the discovered tests of interop_test (see
# CMakeLists.txt): labels every one of them "unit" and "interop".
foreach(_test IN LISTS interop_test_TESTS)
  set_tests_properties("${_test}" PROPERTIES LABELS "unit;interop")
endforeach()
