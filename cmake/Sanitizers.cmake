# Sanitizer builds: TRAVENLY_SANITIZE="address;undefined" or "thread".
if(TRAVENLY_SANITIZE)
    list(JOIN TRAVENLY_SANITIZE "," _travenly_sanitizers)
    add_compile_options(-fsanitize=${_travenly_sanitizers} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${_travenly_sanitizers})
    # The sanitizers' instrumentation makes GCC's flow analysis report uninitialised reads that
    # are not there (in the standard library's own headers); the sanitizers check the real ones.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
    if("undefined" IN_LIST TRAVENLY_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()
