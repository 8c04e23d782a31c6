# OCULATRA_SANITIZE: AddressSanitizer (with leak checking) and
# UndefinedBehaviorSanitizer on everything built here; any report fails.
option(OCULATRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(OCULATRA_SANITIZE)
  # Without the vptr check: it opens a pipe to test memory, which fails in a
  # host that runs out of descriptors (a case the tests make on purpose), and
  # then reports a virtual call on a sound object as a fault.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# OCULATRA_FUZZ: the libFuzzer targets (needs clang); all code is instrumented
# for coverage so that the fuzzers see into the libraries.
option(OCULATRA_FUZZ "Build the libFuzzer targets" OFF)
if(OCULATRA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
