#!/usr/bin/env python3
"""Median ratio table of a paired benchmark run.

    tavrel_bench --benchmark_format=json --benchmark_repetitions=5 > run.json
    python3 bench/ratios.py run.json          # or read from stdin

Every benchmark times the plain reference and the library routine in the
same loop; this prints, per benchmark, the median over the repetitions of
the library's ns per time step, the reference's, and their ratio
(reference / library: above 1 means the library is faster).
"""
import json
import statistics
import sys
from collections import OrderedDict


def main() -> int:
    data = json.load(open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin)
    runs = OrderedDict()
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).replace("/manual_time", "")
        runs.setdefault(name, []).append(b)
    width = max([len(n) for n in runs] + [9])
    print(f"{'benchmark':<{width}}  {'lib ns/step':>12}  {'ref ns/step':>12}  {'ratio':>6}")
    for name, reps in runs.items():
        med = lambda key: statistics.median(r[key] for r in reps)
        print(f"{name:<{width}}  {med('ns_step'):>12.1f}  {med('ref_ns_step'):>12.1f}"
              f"  {med('ratio'):>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
