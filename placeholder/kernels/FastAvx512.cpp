// The fast kernels for processors with AVX-512 (F, BW, VL): the AVX2 kernels, with the aurora's
// lights' alphas sixteen at a time and its blends and Y'CbCr thirty-two at a time (this file is
// compiled with -mavx2 and -mavx512f, -mavx512bw, -mavx512vl).
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined vector as the unused merge source,
// which its own uninitialised-use warnings then report inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define FAST_NAMESPACE avx512
#define FAST_NAME "avx512"
#include "placeholder/kernels/Fast.inc"
