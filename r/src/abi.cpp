// The package binds the library's routines through .C, which hands every
// argument over as a pointer to R's own storage: INTEGER vectors hold C int,
// REAL vectors C double. The library's integers are int32_t and its reals
// IEEE doubles; this translation unit, compiled with the package, stops the
// build on a platform where the two sides would disagree. It defines nothing.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <limits>
#include <type_traits>

static_assert(sizeof(int) == sizeof(std::int32_t), "R integers must be 32-bit");
static_assert(std::is_same_v<std::remove_pointer_t<decltype(INTEGER(R_NilValue))>, int>);
static_assert(std::is_same_v<std::remove_pointer_t<decltype(REAL(R_NilValue))>, double>);
static_assert(std::numeric_limits<double>::is_iec559, "R reals must be IEEE doubles");
