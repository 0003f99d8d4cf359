# Fuzz build: the libraries instrumented for libFuzzer under AddressSanitizer and UBSan (clang only).
# The normal build makes one of these in a folder of its own (tests/fuzz) and runs its targets as tests.
option(TESSMILL_FUZZ "Build only the fuzz targets and what they link, instrumented for libFuzzer (clang)" OFF)
if(TESSMILL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSMILL_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -g
                      -w)  # warnings are the g++ build's business
  add_link_options(-fsanitize=address,undefined)
  # The targets there name the libraries, which are defined later; names resolve at generation.
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
