# Warnings for every target of the project; -Werror in CI.
add_library(travenly_warnings INTERFACE)
target_compile_options(travenly_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough
    # GCC's form; clang (the fuzz tree) has no such option.
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=compatible-local>
    # SPA's pod and interface macros are C: clang flags them where they expand in our code, GCC
    # (which checks ours the same) does not.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-statement-expression -Wno-c99-extensions>)
# The thread rules written in the headers (host/ThreadSafety.h), checked by clang.
option(TRAVENLY_THREAD_SAFETY "Check the thread-safety annotations (clang)" OFF)
if(TRAVENLY_THREAD_SAFETY)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TRAVENLY_THREAD_SAFETY needs clang: use the clang preset")
    endif()
    target_compile_options(travenly_warnings INTERFACE -Wthread-safety -Wthread-safety-beta)
endif()
if(TRAVENLY_WERROR)
    target_compile_options(travenly_warnings INTERFACE -Werror)
endif()

# Applies the project's compile settings to a target.
function(travenly_target target)
    target_link_libraries(${target} PRIVATE travenly_warnings)
    target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
