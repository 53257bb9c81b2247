// The writers of the seed corpus, one file of seeds/ per architecture. Each
// file registers its writer with a SeedWriter at namespace scope, so adding
// an architecture's seeds touches no other file.
#pragma once

#include <string>
#include <utility>
#include <vector>

using SeedWriterFunction = void (*)(const std::string& folder);

struct SeedWriter {
    SeedWriter(const char* name, SeedWriterFunction write);
};

// Every registered writer, in the order of their names.
std::vector<std::pair<std::string, SeedWriterFunction>> seed_writers();
