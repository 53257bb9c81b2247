// The boundary sweep: every numeric metadata value of every architecture's
// small model (and every header field of the two legacy formats), one at a
// time, set to each boundary value its type takes (metadata_sweep_cases.h).
// Each changed file is loaded in a worker process (metadata_sweep_worker.h):
// the load must refuse it with a status and an error line, or load it, and
// then a run of one second of audio must end with a status. No case may
// abort, draw a sanitizer report, ask for more than 1 GB at once or take more
// than 10 s of processor time. One test per architecture, so that CTest runs them side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/gguf_layout.h"
#include "metadata_sweep_catalogue.h"
#include "metadata_sweep_worker.h"

// Any single request above 1 GB is a reported error rather than memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:allocator_may_return_null=0"; }

namespace {

using metadata_sweep::Case;
using metadata_sweep::CatalogueEntry;
using metadata_sweep::Outcome;

// The workers run on the CPU alone, and without the debugger the tensor
// library starts for its own backtrace on an abort.
const bool kQuietWorkers = setenv("GGML_NO_BACKTRACE", "1", 1) == 0 && setenv("AURALIS_BACKENDS", "cpu", 1) == 0 &&
                           setenv("GGML_DISABLE_VULKAN", "1", 1) == 0;

// An entry's file, written once into its own folder.
struct BaseFile {
    explicit BaseFile(const CatalogueEntry& entry) : folder(fixture::temp_folder("metadata_sweep_" + entry.name)) {
        entry.write(folder + "/base.bin");
        bytes = fixture::read_file(folder + "/base.bin");
        std::string why;
        is_gguf = entry.header_fields.empty() && auralis::read_gguf_layout(bytes.data(), bytes.size(), &layout, &why);
    }
    ~BaseFile() { std::filesystem::remove_all(folder); }
    BaseFile(const BaseFile&) = delete;
    BaseFile& operator=(const BaseFile&) = delete;

    std::string folder;
    std::vector<uint8_t> bytes;
    auralis::GgufLayout layout;
    bool is_gguf = false;
};

std::string entry_name(const ::testing::TestParamInfo<CatalogueEntry>& info) { return info.param.name; }

// The names the changed cases give, each cut at the first of `ends`: at "["
// and " " the keys (and header fields), at " " the values (an array's
// elements one by one).
std::set<std::string> swept_names(const std::vector<Case>& cases, const char* ends) {
    std::set<std::string> names;
    for (size_t i = 1; i < cases.size(); ++i) names.insert(cases[i].what.substr(0, cases[i].what.find_first_of(ends)));
    return names;
}

class MetadataSweep : public ::testing::TestWithParam<CatalogueEntry> {};

TEST_P(MetadataSweep, EveryValueAtEveryBoundaryEndsInAStatus) {
    ASSERT_TRUE(kQuietWorkers);
    const CatalogueEntry& entry = GetParam();
    const BaseFile base(entry);
    ASSERT_TRUE(base.is_gguf || !entry.header_fields.empty());
    std::vector<Case> cases{{"the unchanged file", 0, {}}};
    for (Case& c : base.is_gguf ? metadata_sweep::gguf_cases(base.bytes, base.layout)
                                : metadata_sweep::header_cases(base.bytes, entry.header_fields)) {
        cases.push_back(std::move(c));
    }

    const auto start = std::chrono::steady_clock::now();
    std::string leaks;
    const std::vector<Outcome> outcomes = metadata_sweep::run_cases(base.bytes, cases, base.folder, &leaks);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(outcomes[0].loaded) << outcomes[0].line;
    EXPECT_EQ(leaks, "");
    size_t refused = 0, ran = 0;
    for (size_t i = 1; i < cases.size(); ++i) {
        EXPECT_TRUE(outcomes[i].sound) << entry.name << ": " << cases[i].what << ": " << outcomes[i].line;
        if (outcomes[i].sound) (outcomes[i].loaded ? ran : refused) += 1;
    }
    std::printf("%s: %zu keys, %zu values, %zu cases, %zu refused, %zu ran, %.1f s; the unchanged file %s\n",
                entry.name.c_str(), swept_names(cases, "[ ").size(), swept_names(cases, " ").size(), cases.size() - 1,
                refused, ran, seconds, outcomes[0].line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, MetadataSweep, ::testing::ValuesIn(metadata_sweep::catalogue()), entry_name);

// A model runs at the rate its front end is built for and says so: a file
// whose rate the architecture cannot run at is refused with a line naming
// the key. Rates no front end honours are refused everywhere; 8 kHz loads
// only where the runs follow the file's rate, and is then what the model
// reports.
class SampleRateRule : public ::testing::TestWithParam<CatalogueEntry> {};

TEST_P(SampleRateRule, ARateIsRefusedOrReported) {
    ASSERT_TRUE(kQuietWorkers);
    const CatalogueEntry& entry = GetParam();
    const BaseFile base(entry);
    ASSERT_TRUE(base.is_gguf);
    const uint32_t rates[] = {0u, 3u, 16000000u, 8000u, 16000u};
    std::vector<Case> cases;
    for (uint32_t rate : rates) {
        for (Case& c : metadata_sweep::u32_case(base.layout, "stt.frontend.sample_rate", rate)) {
            cases.push_back(std::move(c));
        }
    }
    ASSERT_EQ(cases.size(), std::size(rates)) << "the file holds no unsigned 32-bit stt.frontend.sample_rate";
    std::string leaks;
    const std::vector<Outcome> outcomes = metadata_sweep::run_cases(base.bytes, cases, base.folder, &leaks);
    const bool follows_file =
        entry.name == "parakeet" || entry.name == "parakeet_multitalker" || entry.name == "sortformer";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& line = outcomes[i].line;
        const uint32_t rate = rates[i];
        if (rate == 16000u || (rate == 8000u && follows_file)) {
            EXPECT_EQ(line.rfind("ran: ", 0), 0u) << cases[i].what << ": " << line;
            EXPECT_NE(line.find(" at " + std::to_string(rate) + " Hz"), std::string::npos)
                << cases[i].what << ": " << line;
        } else {
            EXPECT_EQ(line.rfind("refused: 4 ", 0), 0u) << cases[i].what << ": " << line;
            if (rate > 0) EXPECT_NE(line.find("sample_rate"), std::string::npos) << cases[i].what << ": " << line;
        }
    }
    EXPECT_EQ(leaks, "");
}

// The GGUF files: the legacy formats state no sample rate.
std::vector<CatalogueEntry> gguf_entries() {
    std::vector<CatalogueEntry> entries;
    for (CatalogueEntry& e : metadata_sweep::catalogue()) {
        if (e.header_fields.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SampleRateRule, ::testing::ValuesIn(gguf_entries()), entry_name);

}  // namespace
