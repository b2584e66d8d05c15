# marolin_module(<name> [DEPS <targets>...])
# One static library per module from every .cpp in src/<name>/ (sub-folders
# included). Headers are included as "<name>/file.h" from src/.
function(marolin_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    return()  # module not started yet
  endif()
  add_library(marolin_${name} STATIC ${sources})
  target_include_directories(marolin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(marolin_${name} PUBLIC ${ARG_DEPS})
  add_library(marolin::${name} ALIAS marolin_${name})
endfunction()

# marolin_tests(<name> [DEPS <targets>...] [EXCLUDE <file names>...])
# One GoogleTest binary test_<name> from every .cpp in tests/<name>/, but for
# the EXCLUDE'd ones (helper programs built on their own).
function(marolin_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/tests/${name}/${excluded})
  endforeach()
  if(NOT sources OR NOT TARGET marolin_${name})
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE marolin::${name} marolin_test_support ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        GTest::gmock)
  # The checkout's and the build's folders reach the few tests that need them
  # through a generated header (test_paths.h), not the command line, so that
  # a clone at another path still finds every other test file in the
  # compiler cache.
  target_include_directories(test_${name} PRIVATE ${PROJECT_BINARY_DIR}/generated/tests)
  # A suite whose name ends in "Child" is the half of a test that its parent
  # runs in a process of its own (--gtest_filter=<Suite>Child.*): it is not a
  # test by itself, so it is left out of the registered tests.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Child.*" PROPERTIES TIMEOUT 600)
  # A suite whose name ends in "Stockfish" runs Debian's Stockfish, which
  # keeps about two cores busy: ctest counts it so (PROCESSORS), so that a
  # parallel run never starts more of them at once than the machine
  # serves. Set from the list of the discovered tests, once it is known.
  set(processors "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_processors.cmake")
  file(WRITE "${processors}"
    "foreach(test IN LISTS test_${name}_TESTS)\n"
    "  if(test MATCHES \"^[A-Za-z0-9_]*Stockfish\\\\.\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES PROCESSORS 2)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${processors}")
endfunction()
