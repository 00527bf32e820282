// Writes the built-in default bench to a file, so that a bench file keeps
// what runs programmed into its chips (the built-in bench keeps nothing
// between runs). Used by scripts/run; an existing file is left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/bench_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BENCH.json\n", argv[0]);
        return 2;
    }
    if (std::filesystem::exists(argv[1])) return 0;
    std::ofstream out(argv[1], std::ios::binary);
    out << sim::DefaultBenchJson();
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[1]);
        std::filesystem::remove(argv[1]);
        return 1;
    }
    return 0;
}
