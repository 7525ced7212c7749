# Sanitizer builds: TRAVENLY_SANITIZE="address;undefined" or "thread".
if(TRAVENLY_SANITIZE)
    list(JOIN TRAVENLY_SANITIZE "," _travenly_sanitizers)
    add_compile_options(-fsanitize=${_travenly_sanitizers} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${_travenly_sanitizers})
    if("undefined" IN_LIST TRAVENLY_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()
