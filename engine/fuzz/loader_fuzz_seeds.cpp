// Writes the seed corpus of loader_fuzz into the folder given as the only
// argument: small files of each kind the loader tells apart, so that the
// fuzzer starts from inputs that reach the metadata readers, and tiny whole
// models of every architecture the fixture writer makes, so that it mutates
// real model files through the load and the run. Files that once broke the
// loader or a run stay among the seeds. The writers live in seeds/, one file
// per architecture.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "seeds/seed_writers.h"

namespace {

std::vector<std::pair<std::string, SeedWriterFunction>>& registered() {
    static std::vector<std::pair<std::string, SeedWriterFunction>> writers;
    return writers;
}

}  // namespace

SeedWriter::SeedWriter(const char* name, SeedWriterFunction write) { registered().emplace_back(name, write); }

std::vector<std::pair<std::string, SeedWriterFunction>> seed_writers() {
    std::vector<std::pair<std::string, SeedWriterFunction>> writers = registered();
    std::sort(writers.begin(), writers.end());
    return writers;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    for (const auto& [name, write] : seed_writers()) {
        try {
            write(argv[1]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "loader_fuzz_seeds: %s seeds: %s\n", name.c_str(), error.what());
            return 1;
        }
    }
    return 0;
}
