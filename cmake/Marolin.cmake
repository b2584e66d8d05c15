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

# marolin_tests(<name> [DEPS <targets>...] [EXCLUDE <file names>...]
#               [BUSY <GoogleTest filter patterns>...])
# One GoogleTest binary test_<name> from every .cpp in tests/<name>/, but for
# the EXCLUDE'd ones (helper programs built on their own). BUSY names the
# tests that keep two cores busy (a real Stockfish, many child processes or
# threads working at once), e.g. Stockfish.*: CTest counts two processors
# for each, so that `ctest -j$(nproc)` never runs more work at once than
# the machine has cores.
function(marolin_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;BUSY" ${ARGN})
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
  marolin_discover_tests(test_${name} ${ARG_BUSY})
endfunction()

# marolin_discover_tests(<target> [<GoogleTest filter patterns of busy tests>...])
# Registers every test of a GoogleTest binary with CTest, the busy ones (see
# marolin_tests) with two processors. The time-out only ends a hang: the
# longest tests take a minute alone and five on a machine as busy as a
# shared CI runner.
function(marolin_discover_tests target)
  set(children "*Child.*")
  set(hang 1800)
  if(ARGN)
    list(JOIN ARGN ":" busy)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 300 TEST_FILTER "-${children}:${busy}"
                         PROPERTIES TIMEOUT ${hang})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 300 TEST_FILTER "${busy}-${children}"
                         PROPERTIES TIMEOUT ${hang} PROCESSORS 2)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 300 TEST_FILTER "-${children}" PROPERTIES TIMEOUT ${hang})
  endif()
endfunction()
