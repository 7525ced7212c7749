# Warnings for every target of the project; -Werror in CI.
add_library(travenly_warnings INTERFACE)
target_compile_options(travenly_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough
    # GCC's form; clang (the fuzz tree) has no such option.
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=compatible-local>)
if(TRAVENLY_WERROR)
    target_compile_options(travenly_warnings INTERFACE -Werror)
endif()

# Applies the project's compile settings to a target.
function(travenly_target target)
    target_link_libraries(${target} PRIVATE travenly_warnings)
    target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
