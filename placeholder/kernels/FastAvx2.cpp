// The fast kernels for processors with AVX2 (this file is compiled with -mavx2).
#define FAST_NAMESPACE avx2
#define FAST_NAME "avx2"
#include "placeholder/kernels/Fast.inc"
