// The fast kernels for the instruction set that every x86-64 processor has.
#define FAST_NAMESPACE sse2
#define FAST_NAME "sse2"
#include "placeholder/kernels/Fast.inc"
