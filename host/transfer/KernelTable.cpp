/*
 * Picks the BGRA to 420v kernel for the running processor and hands out the two coefficient sets
 * that frames point to. One function answers for a single code path, from the target architecture
 * and the processor's feature bits. The table builder asks it for the widest path first and falls
 * back to the scalar kernel, which needs no feature check.
 */
#include "host/transfer/Bgra420vKernels.h"

namespace host::transfer {

const Bgra420vCoefficients& bt709Coefficients() {
    // Static storage keeps the returned reference valid, since a Bgra420vFrame holds only a
    // pointer to its set.
    static constexpr Bgra420vCoefficients coefficients = coefficientsFor(bt709::kr, bt709::kb);
    // cbG and crG are not compared because both derivations compute them as the negated sum of the
    // other two.
    static_assert(coefficients.yR == bt709::yR && coefficients.yG == bt709::yG &&
                      coefficients.yB == bt709::yB && coefficients.cbR == bt709::cbR &&
                      coefficients.cbB == bt709::cbB && coefficients.crR == bt709::crR &&
                      coefficients.crB == bt709::crB,
                  "one derivation for every matrix");
    return coefficients;
}

const Bgra420vCoefficients& bt601Coefficients() {
    return bt601::coefficients;
}

Bgra420vKernel bgra420vKernel(CodePath path) {
    switch (path) {
        case CodePath::scalar:
            return &bgraTo420vScalar;
        case CodePath::avx2:
#if defined(__x86_64__) || defined(__i386__)
            // Safe even from a static initialiser that runs before the runtime's own.
            __builtin_cpu_init();
            if (__builtin_cpu_supports("avx2")) {
                return &bgraTo420vAvx2;
            }
#endif
            return nullptr;
        case CodePath::avx512:
#if defined(__x86_64__) || defined(__i386__)
            __builtin_cpu_init();
            // All three are required: the 16-bit multiply-adds need BW and the fused
            // _mm512_dpwssd_epi32 needs VNNI. With F alone the answer is null.
            if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vnni")) {
                return &bgraTo420vAvx512;
            }
#endif
            return nullptr;
    }
    return nullptr;
}

const KernelTable& bestKernels() {
    static const KernelTable table = [] {
        if (Bgra420vKernel avx512 = bgra420vKernel(CodePath::avx512)) {
            return KernelTable{CodePath::avx512, avx512};
        }
        if (Bgra420vKernel avx2 = bgra420vKernel(CodePath::avx2)) {
            return KernelTable{CodePath::avx2, avx2};
        }
        return KernelTable{CodePath::scalar, &bgraTo420vScalar};
    }();
    return table;
}

}  // namespace host::transfer
