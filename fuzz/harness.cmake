# SPDX-License-Identifier: GPL-3.0-or-later
# The fuzzing harnesses: one input run against a target of fuzz/targets.h with
# every check made. Used by the libFuzzer targets (fuzz/CMakeLists.txt) and by
# the regression replay in tests/fuzz/, so they build with any compiler.
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang++ (libFuzzer); set CMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage for the fuzzer in every library; the engine itself is linked into
  # the fuzz targets alone.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The model-PC harness. The allocation counter is the tests' own, shared with
# the picture tests.
add_library(quarn_fuzz_harness ${CMAKE_CURRENT_LIST_DIR}/fuzz_harness.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/pc_input.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/drive_record.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(quarn_fuzz_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(quarn_fuzz_harness PUBLIC quarn_plugin msdos planar_adapter qj_host)
# Where the replay finds the seed corpora and the kept reproducers.
target_compile_definitions(quarn_fuzz_harness
                           INTERFACE QUARN_FUZZ_INPUTS_DIR="${CMAKE_CURRENT_LIST_DIR}")

# The harnesses of the targets that reach the tool.
add_library(quarn_fuzz_tool_harness ${CMAKE_CURRENT_LIST_DIR}/transcript_harness.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/receive_harness.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/image_harness.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/options_harness.cpp)
target_link_libraries(quarn_fuzz_tool_harness PUBLIC quarn_fuzz_harness quarn_send quarn_cli)

if(QUARN_FUZZ)
  # The checks themselves are no code under test: their branches would only
  # mislead the fuzzer's search.
  foreach(harness quarn_fuzz_harness quarn_fuzz_tool_harness)
    target_compile_options(${harness} PRIVATE -fno-sanitize=fuzzer-no-link)
  endforeach()
  # A fresh PC per input would map and fault in a megabyte of new pages each
  # time: the harness keeps freed large blocks for the next input instead.
  target_compile_definitions(quarn_fuzz_harness PRIVATE QUARN_REUSE_LARGE_BLOCKS)
endif()
