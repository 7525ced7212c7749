# The fuzz tree: TRAVENLY_BUILD_FUZZ=ON with clang. Everything is built with libFuzzer's coverage
# and AddressSanitizer + UBSan, so that what another process could send is tried against the
# code that reads it; the targets themselves link libFuzzer's driver.
if(TRAVENLY_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TRAVENLY_BUILD_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
    endif()
    if(TRAVENLY_SANITIZE)
        message(FATAL_ERROR "The fuzz tree brings its own sanitizers; leave TRAVENLY_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
