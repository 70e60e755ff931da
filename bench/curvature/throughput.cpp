// Throughput of the curvature recursions (gethgl_, covrec_) of two builds of
// the library in one process: each shared library is loaded into a namespace
// of its own (dlmopen), both are called alternately on the same inputs and
// the same scratch arrays, and their results are compared bit for bit.
//
//   throughput <baseline libtavrel.so> <new libtavrel.so> [rounds [N ...]]
//
// A call costs about (T - 1) N^2 P^2 multiply-adds in the second-derivative
// update (P = N(N - 1) + K): that count over the call's time is the rate
// reported. The table lists N, K, T, the median of `rounds` calls of each
// build and the ratio of the rates (new / baseline).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/inputs.h"

namespace {

namespace fixture = tavrel::fixture;


using Gethgl = void (*)(const double*, const double*, const double*, const std::int32_t*,
                        const double*, const void*, const double*, const double*, const double*,
                        const double*, const std::int32_t*, const std::int32_t*,
                        const std::int32_t*, const std::int32_t*, const double*, const void*,
                        double*, double*, double*, double*, double*, double*, double*, double*,
                        double*, double*);
using Covrec = void (*)(const double*, const double*, const double*, const std::int32_t*,
                        const double*, const double*, const double*, const double*,
                        const double*, const std::int32_t*, const std::int32_t*,
                        const std::int32_t*, const std::int32_t*, const double*, const void*,
                        double*, double*, double*, double*, double*, double*, double*, double*,
                        double*, double*);

struct Library {
    Gethgl gethgl;
    Covrec covrec;
};

Library open_library(const char* path) {
    void* h = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::exit(2);
    }
    Library lib{reinterpret_cast<Gethgl>(dlsym(h, "gethgl_")),
                reinterpret_cast<Covrec>(dlsym(h, "covrec_"))};
    if (!lib.gethgl || !lib.covrec) {
        std::fprintf(stderr, "%s lacks gethgl_ or covrec_\n", path);
        std::exit(2);
    }
    return lib;
}

struct Scratch {
    std::vector<double> d1, d2, phi, work, psi, omega, dwork, d2work, scale;
    Scratch(std::size_t n, std::size_t t, std::size_t p)
        : d1(n * p), d2(n * p * p), phi(n), work(n), psi(n * p), omega(n * p * p),
          dwork(n * p), d2work(n * p * p), scale(t) {}
};

// What is kept of one call to compare the builds: the matrix, psi, scale and
// a bitwise digest of omega (too large to keep twice at N = 30).
struct Result {
    std::vector<double> matrix, psi, scale;
    std::uint64_t omega_digest = 0;
};

std::uint64_t digest(const std::vector<double>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (double x : v) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

double call(const Library& lib, bool information, fixture::Inputs& m, Scratch& s,
            std::vector<double>& matrix) {
    const auto start = std::chrono::steady_clock::now();
    if (information)
        lib.covrec(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                   m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(), &m.n,
                   &m.t_len, &m.k, &m.p, m.dtpm.data(), nullptr, s.d1.data(), s.d2.data(),
                   s.phi.data(), s.work.data(), s.psi.data(), s.omega.data(), s.dwork.data(),
                   s.d2work.data(), s.scale.data(), matrix.data());
    else
        lib.gethgl(m.dens.data(), m.mu.data(), m.y.data(), m.miss.data(), m.xdes.data(),
                   nullptr, m.tpm.data(), m.delta.data(), m.ddelta.data(), m.d2delta.data(),
                   &m.n, &m.t_len, &m.k, &m.p, m.dtpm.data(), nullptr, s.d1.data(),
                   s.d2.data(), s.phi.data(), s.work.data(), s.psi.data(), s.omega.data(),
                   s.dwork.data(), s.d2work.data(), s.scale.data(), matrix.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <baseline .so> <new .so> [rounds]\n", argv[0]);
        return 2;
    }
    const Library libs[2] = {open_library(argv[1]), open_library(argv[2])};
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    struct Shape {
        int n, t;
    };
    // T chosen so that a call of the faster build takes a good fraction of a
    // second; at N = 30 the baseline takes several seconds per step.
    const Shape shapes[] = {{4, 300000}, {8, 5000}, {12, 400}, {15, 60}, {20, 8}, {30, 2}};
    const int k = 2;
    bool all_same = true;
    std::printf("| routine | N | K | T | MA/s before | MA/s after | ratio | identical |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Shape& sh : shapes) {
        if (argc > 4 && std::none_of(argv + 4, argv + argc,
                                     [&](const char* a) { return std::atoi(a) == sh.n; }))
            continue;
        fixture::Inputs m = fixture::make_inputs(sh.n, sh.t, k);
        const auto N = static_cast<std::size_t>(m.n), P = static_cast<std::size_t>(m.p);
        Scratch s(N, static_cast<std::size_t>(m.t_len), P);
        const double work = static_cast<double>(m.t_len - 1) * static_cast<double>(N * N) *
                            static_cast<double>(P * P);
        for (bool information : {false, true}) {
            std::vector<double> times[2];
            Result res[2];
            for (int r = 0; r < rounds; ++r) {
                for (int side = 0; side < 2; ++side) {
                    std::vector<double> matrix(P * P);
                    times[side].push_back(call(libs[side], information, m, s, matrix));
                    if (r == 0) res[side] = {matrix, s.psi, s.scale, digest(s.omega)};
                }
            }
            const bool same = same_bits(res[0].matrix, res[1].matrix) &&
                              same_bits(res[0].psi, res[1].psi) &&
                              same_bits(res[0].scale, res[1].scale) &&
                              res[0].omega_digest == res[1].omega_digest;
            all_same = all_same && same;
            const double before = work / median(times[0]), after = work / median(times[1]);
            std::printf("| %s | %d | %d | %d | %.3g | %.3g | %.2f | %s |\n",
                        information ? "covrec_" : "gethgl_", m.n, k, m.t_len, before, after,
                        after / before, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return all_same ? 0 : 1;
}
