// The compile flags every build of the kernels needs, for CMake and for the
// R package's configure script alike: both read the TAVREL_FLAGS line below,
// so there is one list.
//
// TAVREL_FLAGS: -ffp-contract=off -fno-fast-math
//
// Results are promised to the last bit. A fused multiply-add rounds once
// where the kernels round twice, and GCC contracts a*b + c by default
// wherever the target has FMA, so contraction is switched off; -ffast-math
// would reorder sums and drop the IEEE special cases. The first cannot be
// seen from the source; the second can, and is refused here.
#pragma once

#if defined(__FAST_MATH__)
#error "the kernels need exact IEEE arithmetic: build them without -ffast-math"
#endif
