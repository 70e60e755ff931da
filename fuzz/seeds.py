#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<family>/.

The byte layout follows Input in fuzz_input.h: dimensions are one byte each
(lo + byte % span), a real is a tag byte (tag % 8: 0 special value tag // 8,
1 raw 8 bytes, 2 minus a plausible value, else a plausible value from the
next two bytes). Arrays not covered by the bytes are filled with plausible
values, so short seeds reach large shapes.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

NAN, NEG_NAN, INF, NEG_INF, DENORM, NEG_DENORM, DBL_MIN, DBL_MAX, NEG_MAX, ZERO, NEG_ZERO, ONE, NEG_ONE, HALF, TINY, HUGE = range(16)


def dim(value, lo):
    return bytes([value - lo])


def special(k):
    return bytes([8 * k])


def raw(x):
    return bytes([1]) + struct.pack(">d", x)


def plausible(frac):
    v = max(1, min(65536, round(frac * 65536))) - 1
    return bytes([3, v >> 8, v & 0xFF])


def tol(kind):  # 0 -inf, 1 zero, 2 1e-300, 3 +inf, 4 plausible (two bytes follow)
    return bytes([kind])


def word(w):
    return struct.pack(">I", w & 0xFFFFFFFF)


def likelihood():
    return {
        "n2_t3_tol0": dim(2, -2) + dim(3, -1) + tol(1),
        "n1_t1": dim(1, -2) + dim(1, -1) + tol(0),
        "n0_t5_inf": dim(0, -2) + dim(5, -1) + tol(3),
        "nneg_tneg": dim(-2, -2) + dim(-1, -1) + tol(1),
        "n8_t64_tiny": dim(8, -2) + dim(64, -1) + tol(2),
        "n3_t4_specials": dim(3, -2) + dim(4, -1) + tol(1)
        + b"".join(special(k) for k in range(16)) + raw(5e-324) + raw(-0.0),
        "n2_t6_zero_column": dim(2, -2) + dim(6, -1) + tol(2)
        + plausible(0.5) * 4 + special(ZERO) * 2 + plausible(0.3) * 6,
        "n4_t8_guard": dim(4, -2) + dim(8, -1) + tol(4) + bytes([0x80, 0x00])
        + plausible(0.01) * 32,
    }


def sampling():
    # N, number of xrf_ draws, per draw: N reals then the control word (the
    # flag byte for "continue" comes first from the second draw on), then T
    # for states_, xi, the states_ flag/control word, then esttpm_.
    def draw(n, probs, first, control=1):
        body = b"".join(probs)
        return body + (b"" if first else bytes([0])) + word(control)
    return {
        "n3_fixed_restart": dim(3, -2) + dim(1, 1)
        + draw(3, [plausible(0.05), plausible(0.05), plausible(0.9)], True)
        + dim(5, 1) + plausible(0.1) * 36 + bytes([1]),
        "n0_draw": dim(0, -2) + dim(2, 1) + draw(0, [], True, 7) + draw(0, [], False, 0)
        + dim(1, 1),
        "n2_zero_row": dim(2, -2) + dim(1, 1) + draw(2, [plausible(0.5)] * 2, True, 12345)
        + dim(4, 1) + plausible(0.4) * 4 + special(ZERO) * 8 + bytes([1]),
        "n1_t64": dim(1, -2) + dim(1, 1) + draw(1, [special(ONE)], True, -1) + dim(64, 1),
        "n8_t64": dim(8, -2) + dim(4, 1) + draw(8, [plausible(0.125)] * 8, True, 99)
        + dim(64, 1),
        "n2_nan_probs": dim(2, -2) + dim(3, 1)
        + draw(2, [special(NAN), plausible(0.5)], True, 2)
        + draw(2, [special(NEG_INF), special(INF)], False, 0)
        + draw(2, [special(HALF), special(HALF)], False, 0) + dim(3, 1)
        + special(NAN) * 4 + special(INF) * 8,
        "n4_counts": dim(4, -2) + dim(1, 1) + draw(4, [plausible(0.3)] * 4, True, 5)
        + dim(2, 1) + plausible(0.2) * 16 + bytes([1]) + word(77) + dim(10, -1)
        + bytes([4, 0, 4, 1, 1, 3, 4, 2, 4, 3, 4, 0, 4, 1, 0, 4, 3, 2]) + bytes([0]),
    }


def density():
    # N, K, extra-columns selector, dens, mu, y (flag byte 0: a count byte
    # follows), miss tag (5: observed, 0: missing), xdes, d1dens flag, the
    # fill value of dtpm.
    return {
        "n2_k2": dim(2, -2) + dim(2, 0) + bytes([0]) + plausible(0.2) * 2
        + plausible(0.7) * 2 + bytes([0, 3]) + bytes([5]) + plausible(0.5) * 4 + bytes([0])
        + special(ZERO),
        "n3_k4_extra": dim(3, -2) + dim(4, 0) + bytes([2, 1]) + plausible(0.1) * 3
        + plausible(0.9) * 3 + bytes([0, 0]) + bytes([5]) + plausible(0.3) * 12 + bytes([0])
        + special(NAN),
        "n1_k1_missing": dim(1, -2) + dim(1, 0) + bytes([0]) + special(ZERO)
        + special(ZERO) + bytes([0, 2]) + bytes([0]),
        "n0_k3": dim(0, -2) + dim(3, 0) + bytes([0]),
        "nneg": dim(-2, -2) + dim(4, 0) + bytes([2, 0]),
        "n8_k4": dim(8, -2) + dim(4, 0) + bytes([1]),
        "n2_zero_mean": dim(2, -2) + dim(1, 0) + bytes([0]) + plausible(0.3) * 2
        + special(ZERO) + special(NEG_ZERO) + bytes([1]) + special(INF) + bytes([1])
        + special(DENORM) + special(NEG_MAX) + bytes([1]) + special(NEG_ZERO),
    }


def recursion():
    # N, K, T, then dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
    # the dtpm selector; whatever the bytes do not cover is filled plausibly
    # (the selector then usually builds dtpm with derivp_).
    return {
        "n2_k1_t5": dim(2, -2) + dim(1, 0) + dim(5, 1),
        "n1_k0_t3": dim(1, -2) + dim(0, 0) + dim(3, 1),
        "n0_k2_t3": dim(0, -2) + dim(2, 0) + dim(3, 1),
        "nneg_k1_t1": dim(-2, -2) + dim(1, 0) + dim(1, 1),
        "n3_k2_t1": dim(3, -2) + dim(2, 0) + dim(1, 1),
        "n3_k4_t64": dim(3, -2) + dim(4, 0) + dim(64, 1),
        "n8_k4_t2": dim(8, -2) + dim(4, 0) + dim(2, 1),
        "n2_k2_t4_zero_dens": dim(2, -2) + dim(2, 0) + dim(4, 1) + plausible(0.3) * 2
        + special(ZERO) * 2 + plausible(0.4) * 4,
        "n2_k1_t3_specials": dim(2, -2) + dim(1, 0) + dim(3, 1)
        + b"".join(special(k) for k in range(16)) * 2,
    }


FAMILIES = {"likelihood": likelihood, "sampling": sampling, "density": density,
            "recursion": recursion}


def main(names):
    for family in names or FAMILIES:
        out = os.path.join(HERE, "corpus", family)
        os.makedirs(out, exist_ok=True)
        for name, data in FAMILIES[family]().items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
