// The seed run of a fuzz target: with QLM_FUZZ_SEED=FILE set, the target's
// seed inputs (what `seeds` answers) are written to FILE, FILE-1, FILE-2, ...
// and the program ends. Call from LLVMFuzzerInitialize; `seeds` is called
// only in a seed run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// How a seed run ends: through the program's exit handlers, or without them
// (a program whose exit handler stops a running drive).
enum class fuzz_seed_end { exit, quick };

template <class Seeds>
void fuzz_write_seeds_if_asked(Seeds seeds, fuzz_seed_end end = fuzz_seed_end::exit)
{
    const char *out = getenv("QLM_FUZZ_SEED");
    if (!out) return;
    const std::vector<std::vector<unsigned char>> all = seeds();
    for (size_t k = 0; k < all.size(); k++) {
        const std::string name = k ? std::string(out) + "-" + std::to_string(k) : std::string(out);
        FILE *f = fopen(name.c_str(), "wb");
        if (!f || fwrite(all[k].data(), 1, all[k].size(), f) != all[k].size()) std::abort();
        fclose(f);
    }
    if (end == fuzz_seed_end::quick) std::_Exit(0);
    std::exit(0);
}

// The same for a target of one seed input (written to FILE).
template <class Seed>
void fuzz_write_seed_if_asked(Seed seed)
{
    fuzz_write_seeds_if_asked([&] { return std::vector<std::vector<unsigned char>>{seed()}; });
}
