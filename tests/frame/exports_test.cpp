// The shared library exports the fifteen routines and nothing else, and the
// host can bind each one by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// The two tests use this set in both directions, so a routine added to or removed from the library
// has to be changed here as well.
const std::set<std::string> kRoutines = {
    "afun_",    "bfun_",   "covrec_", "deriv1f_", "deriv2f_", "derivp_", "esttpm_", "getgl_",
    "gethgl_",  "getl_",   "gfun_",   "recurse_", "states_",  "xfun_",   "xrf_"};

// Symbols the toolchain puts in every shared object.
const std::set<std::string> kLinkerSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// Runs nm on the built library and collects the third field of each line. If the command cannot be
// started or prints nothing usable, the set is empty, which the caller treats as a failure.
std::set<std::string> defined_dynamic_symbols() {
    const std::string cmd = std::string(TAVREL_NM) + " -D --defined-only " + TAVREL_LIBRARY_PATH;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::set<std::string> names;
    if (!pipe) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get())) {
        char addr[128], type[8], name[384];
        // The field widths leave one byte in each buffer for the terminator; lines with fewer than
        // three fields are skipped.
        if (std::sscanf(line.data(), "%127s %7s %383s", addr, type, name) != 3) continue;
        std::string s(name);
        // nm may append a symbol version, so a name such as getl_@@V1 is cut back to getl_ before
        // the lookup.
        if (const auto at = s.find('@'); at != std::string::npos) s.erase(at);
        if (!kLinkerSymbols.count(s)) names.insert(s);
    }
    return names;
}

TEST(Exports, DynamicSymbolTableHoldsOnlyTheRoutines) {
    const auto names = defined_dynamic_symbols();
    ASSERT_FALSE(names.empty()) << "could not read the symbol table of " << TAVREL_LIBRARY_PATH;
    for (const auto& s : names) EXPECT_TRUE(kRoutines.count(s)) << "unexpected export: " << s;
    for (const auto& s : kRoutines) EXPECT_TRUE(names.count(s)) << "missing export: " << s;
}

TEST(Exports, EveryRoutineBindsByName) {
    // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here instead of
    // at a first call.
    void* lib = dlopen(TAVREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto& s : kRoutines) EXPECT_NE(dlsym(lib, s.c_str()), nullptr) << s;
    EXPECT_EQ(dlsym(lib, "rng_next"), nullptr);
    dlclose(lib);
}

}  // namespace
