// Paired timing: every iteration runs the plain reference and the library
// routine once each, back to back, on the same inputs and separate outputs.
// Running them alternately in one loop exposes both to the same clock
// frequency, cache state and neighbours, so their ratio is stable even when
// the machine is busy. The reported iteration time is the library's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrel::bench {

inline void paired(benchmark::State& state, double steps, const std::function<void()>& ref,
                   const std::function<void()>& lib) {
    using clock = std::chrono::steady_clock;
    double t_ref = 0.0, t_lib = 0.0;
    std::int64_t iters = 0;
    for (auto _ : state) {
        const auto a = clock::now();
        ref();
        const auto b = clock::now();
        lib();
        const auto c = clock::now();
        benchmark::ClobberMemory();
        const double r = std::chrono::duration<double>(b - a).count();
        const double l = std::chrono::duration<double>(c - b).count();
        t_ref += r;
        t_lib += l;
        ++iters;
        state.SetIterationTime(l);
    }
    const double per = 1e9 / (static_cast<double>(iters) * steps);
    state.counters["ns_step"] = t_lib * per;
    state.counters["ref_ns_step"] = t_ref * per;
    state.counters["ratio"] = t_ref / t_lib;
}

// Registers one paired benchmark; `make` builds the inputs once and returns
// the pair of calls.
template <class Make>
void add(const std::string& name, double steps, Make make) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [steps, make](benchmark::State& st) {
                                     auto calls = make();
                                     paired(st, steps, calls.first, calls.second);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace tavrel::bench
