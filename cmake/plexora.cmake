# Compiler flags shared by every target, and the helpers that turn a folder's
# files into library sources, tests, benchmarks and fuzz targets by name:
#   foo.cpp                   -> library source
#   foo_test.cpp              -> <folder>_test (one gtest binary per folder)
#   foo_concurrency_test.cpp  -> <folder>_concurrency_test, labelled "concurrency"
#                                (the ThreadSanitizer job runs this label)

add_library(plexora_flags INTERFACE)
target_compile_options(plexora_flags INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  # RTT arithmetic is specified in 32-bit floats; results must not depend on
  # whether the compiler fuses multiply-adds.
  -ffp-contract=off)
if(PLEXORA_WERROR)
  target_compile_options(plexora_flags INTERFACE -Werror)
endif()
if(PLEXORA_SANITIZE STREQUAL "address")
  target_compile_options(plexora_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(plexora_flags INTERFACE -fsanitize=address,undefined)
elseif(PLEXORA_SANITIZE STREQUAL "thread")
  target_compile_options(plexora_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(plexora_flags INTERFACE -fsanitize=thread)
elseif(NOT PLEXORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown PLEXORA_SANITIZE value: ${PLEXORA_SANITIZE}")
endif()
if(PLEXORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLEXORA_FUZZ needs clang++")
  endif()
  target_compile_options(plexora_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(plexora_flags INTERFACE -fsanitize=address,undefined)
endif()

# plexora_folder(<name>): adds this folder's non-test sources to the stack
# library and its tests to test binaries named after <name>.
function(plexora_folder name)
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_src)
  set(_tests)
  set(_ctests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_concurrency_test\\.cpp$")
      list(APPEND _ctests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    target_sources(plexora_quic PRIVATE ${_src})
  endif()
  if(PLEXORA_BUILD_TESTS)
    if(_tests)
      plexora_test(${name}_test ${_tests})
    endif()
    if(_ctests)
      plexora_test(${name}_concurrency_test ${_ctests})
    endif()
  endif()
endfunction()

function(plexora_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE plexora_quic plexora_testing GTest::gmock GTest::gtest_main)
  if(name MATCHES "_concurrency_test$")
    set(_labels concurrency)
  else()
    set(_labels unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 300)
endfunction()

# Gives every test discovered from `target` the labels that follow.
# gtest_discover_tests keeps only the first of several labels (the list's
# semicolon is lost on its way to the discovery script), so the labels are
# set by a small script that ctest reads after the discovered tests.
function(plexora_label_tests target)
  list(JOIN ARGN ";" _labels)
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${_script}"
    "foreach(_test IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
