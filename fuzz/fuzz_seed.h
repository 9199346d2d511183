// The seed run of a fuzz target: with QLM_FUZZ_SEED=FILE set, the target's
// seed input (what `seed` answers) is written to FILE and the program ends.
// Call from LLVMFuzzerInitialize.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

template <class Seed>
void fuzz_write_seed_if_asked(Seed seed)
{
    const char *out = getenv("QLM_FUZZ_SEED");
    if (!out) return;
    const std::vector<unsigned char> s = seed();
    FILE *f = fopen(out, "wb");
    if (!f || fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
    fclose(f);
    std::exit(0);
}
