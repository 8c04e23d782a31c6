# OCULATRA_SANITIZE: AddressSanitizer (with leak checking) and
# UndefinedBehaviorSanitizer on everything built here; any report fails.
option(OCULATRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(OCULATRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# OCULATRA_FUZZ: the libFuzzer targets (needs clang); all code is instrumented
# for coverage so that the fuzzers see into the libraries.
option(OCULATRA_FUZZ "Build the libFuzzer targets" OFF)
if(OCULATRA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
