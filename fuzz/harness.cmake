# The fuzzing harness: one input run against QUARN on a whole PC, with every
# call checked. Used by the libFuzzer target (fuzz/CMakeLists.txt) and by the
# regression replay in tests/fuzz/, so it builds with any compiler.
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang++ (libFuzzer); set CMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage for the fuzzer in every library; the engine itself is linked into
  # the fuzz target alone.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The allocation counter is the tests' own, shared with the picture tests.
add_library(quarn_fuzz_harness ${CMAKE_CURRENT_LIST_DIR}/fuzz_harness.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(quarn_fuzz_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(quarn_fuzz_harness PUBLIC quarn_plugin msdos planar_adapter qj_host)
# Where the replay finds the seed corpus and the kept reproducers.
target_compile_definitions(quarn_fuzz_harness
                           INTERFACE QUARN_FUZZ_INPUTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
if(QUARN_FUZZ)
  # The checks themselves are no code under test: their branches would only
  # mislead the fuzzer's search.
  target_compile_options(quarn_fuzz_harness PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
