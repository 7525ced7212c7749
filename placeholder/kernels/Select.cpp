/*
 * Picks the kernel table for the running processor on the first call to active and keeps it until
 * the process ends. On x86-64 the tests run from the widest instruction set down, ending at SSE2,
 * which that platform always has; elsewhere the reference table is used. available lists each
 * version that can run here, reference first.
 */
#include "placeholder/kernels/Kernels.h"

namespace placeholder::kernels {

#if defined(__x86_64__)
namespace sse2 {
const Table& table();
}
namespace avx2 {
const Table& table();
}
namespace avx512 {
const Table& table();
}

namespace {

bool hasAvx512() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

}  // namespace
#endif

const Table& active() {
    static const Table& chosen = [&]() -> const Table& {
#if defined(__x86_64__)
        if (hasAvx512()) {
            return avx512::table();
        }
        if (__builtin_cpu_supports("avx2")) {
            return avx2::table();
        }
        return sse2::table();
#else
        return reference();
#endif
    }();
    return chosen;
}

std::span<const Table* const> available() {
    static const auto versions = [] {
        struct Versions {
            // Room for the reference and the three x86-64 versions; one more needs a longer array.
            const Table* tables[4] = {};
            std::size_t count = 0;
        } v;
        v.tables[v.count++] = &reference();
#if defined(__x86_64__)
        v.tables[v.count++] = &sse2::table();
        if (__builtin_cpu_supports("avx2")) {
            v.tables[v.count++] = &avx2::table();
        }
        if (hasAvx512()) {
            v.tables[v.count++] = &avx512::table();
        }
#endif
        return v;
    }();
    return {versions.tables, versions.count};
}

}  // namespace placeholder::kernels
