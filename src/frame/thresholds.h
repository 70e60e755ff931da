// Where the kernels change strategy, by state count N. Every value is the
// largest N that still takes the strategy it names (the next one up takes
// the next strategy); none changes a bit of any result, only the speed. The
// differential tests build their shapes from these values as
// {t - 1, t, t + 1}, so moving one here moves its tests with it.
#pragma once

#include "frame/frame.h"

namespace tavrel::thresholds {

// Recursions unrolled for a state count known at compile time exist up to
// here (fixed::dispatch); each extra count is one more instantiation.
inline constexpr index_t fixed_states_max = 8;

// getl_: the forward vector in scalar registers; above, in vector registers
// (still unrolled up to fixed_states_max): from six on the scalars spill.
inline constexpr index_t getl_scalar_states_max = 5;

// afun_: the same switch, later: the column store of every step favours
// scalars up to seven (measured).
inline constexpr index_t afun_scalar_states_max = 7;

// getl_, afun_: the forward step reads a transposed, zero-padded copy of
// tpm held on the stack (64 x 64 doubles, 32 KB); above, strided rows with
// in-register transposes.
inline constexpr index_t rows_states_max = 64;

// bfun_: the whole backward step unrolled with beta in registers; from
// seven on it no longer fits them.
inline constexpr index_t bfun_unrolled_states_max = 6;

// bfun_: a zero-padded copy of the columns of tpm, so one pass over k feeds
// every from-state; above, the plain column pass measured faster.
inline constexpr index_t bfun_columns_states_max = 32;

// gfun_: short columns, W time points in one block of registers with the
// divisions W to an instruction; beyond, the lane shuffles of that block
// cost more than they save.
inline constexpr index_t gfun_short_states_max = 8;

// gfun_: one column at a time in plain loops; measured faster at 9 to 15
// states than both the short-column block and the blocks of columns summed
// side by side, which take over above.
inline constexpr index_t gfun_plain_states_max = 15;

// xfun_: the divisions stay in the slab lanes; from here up to
// xfun_split_states_max each slab is divided with its states in lanes.
inline constexpr index_t xfun_slab_division_states_max = 6;
inline constexpr index_t xfun_split_states_max = 16;

// xfun_: the summing pass reads the rows of tpm in place with a stride;
// above, a row spans more cache lines than the pass keeps resident and a
// transposed copy is read instead.
inline constexpr index_t xfun_strided_rows_states_max = 32;

// xfun_: whole slabs in vector lanes (operand buffers of 128 x W doubles);
// above, one slab at a time with its from-states in lanes.
inline constexpr index_t xfun_slab_lanes_states_max = 128;

// Derivative recursions: the forward step inline, in scalar loops; at this
// size the lane set-up costs more than the arithmetic.
inline constexpr index_t deriv_inline_states_max = 4;

// Derivative recursions: the four-wide path still runs two-lane blocks; a
// block of one or two states leaves most of a four-lane vector empty.
inline constexpr index_t deriv_two_lane_states_max = 2;

// Derivative recursions: each block of states finished in turn (G, the new
// omega, the new psi), the rows of tpm and dtpm of the block in registers;
// above, the new omega in one pass over (p, q) with the sums of up to four
// blocks side by side, which reads omega once a step instead of once a
// block. From about 15 states omega no longer fits the caches.
inline constexpr index_t deriv_fused_states_max = 8;

// Derivative recursions: states of one output in vector lanes, the rows of
// tpm in a fixed buffer on the stack (32 x 32 doubles, 8 KB); above, the
// scalar loops. A curvature step there costs N^2 P^2 with P > 1000 and its
// arrays hold more than 3e7 doubles each.
inline constexpr index_t deriv_lane_states_max = 32;

// esttpm_: counts kept in four interleaved banks, so consecutive pairs do
// not wait on one another's increment; above, the matrix itself.
inline constexpr index_t esttpm_bank_states_max = 16;

}  // namespace tavrel::thresholds
