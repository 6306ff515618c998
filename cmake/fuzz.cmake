# Fuzz targets for every reader of outside input.
#
#   hestavo_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>])
#
# A target's source defines LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize). Its seed
# corpus is CORPUS, by default corpus/<name>/ beside the calling CMakeLists.txt.
#
# Ordinary builds (the sanitizer build that `make check` uses) link the target with a small replay
# driver and register a test "fuzz.<name>" that runs it over every seed, so each crash that ever
# became a seed stays fixed. The `fuzz` preset (clang, HESTAVO_LIBFUZZER=ON) links libFuzzer
# instead; `make fuzz` then mutates from the seeds for a set time (scripts/fuzz.sh).
option(HESTAVO_LIBFUZZER "Link fuzz targets with libFuzzer (clang only)" OFF)

if(HESTAVO_LIBFUZZER)
  # The sanitizer runtime is a shared library beside clang's resources (-shared-libasan, so the
  # project's own shared libraries can be instrumented too); fuzz targets find it by rpath.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                  OUTPUT_VARIABLE HESTAVO_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HESTAVO_SANITIZER_RUNTIME_DIR ${HESTAVO_CLANG_RESOURCES}/lib/linux)
endif()

set(HESTAVO_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzzers.txt)
file(WRITE ${HESTAVO_FUZZ_LIST} "")
add_custom_target(fuzzers)

function(hestavo_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  foreach(lib ${F_LIBS})
    if(lib MATCHES "::" OR lib MATCHES "^-")
      continue()
    endif()
    if(NOT TARGET ${lib})
      message(STATUS "fuzz target ${name} skipped: ${lib} is not part of this build")
      return()
    endif()
  endforeach()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  if(HESTAVO_LIBFUZZER)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer
                        -Wl,-rpath,${HESTAVO_SANITIZER_RUNTIME_DIR})
  else()
    target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/support/replay_main.cpp)
    if(HESTAVO_BUILD_TESTS)
      add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${F_CORPUS})
      set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
    endif()
  endif()
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(fuzzers fuzz_${name})
  file(APPEND ${HESTAVO_FUZZ_LIST} "${name} ${CMAKE_BINARY_DIR}/fuzzers/fuzz_${name} ${F_CORPUS}\n")
endfunction()
