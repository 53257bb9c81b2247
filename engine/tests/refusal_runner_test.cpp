// The refusal runner itself, over fake architectures that refuse in
// different ways: it reports a status that differs, a line that is missing,
// and a model file left open or mapped, and is silent about a clean refusal.
#include "refusal_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "api/arch_table.h"
#include "base/log.h"
#include "runtime/model_file.h"

namespace {

// Holds the descriptors and mappings that the fakes below leave behind on purpose, so that the
// runner can find them and the test can still give them back afterwards.
struct Leaks {
    std::vector<int> fds;
    std::vector<std::pair<void*, size_t>> maps;
    void release() {
        for (int fd : fds) close(fd);
        for (const auto& [address, size] : maps) munmap(address, size);
        // Emptying both lists keeps a second call from closing a descriptor number that may have
        // been reused by then.
        fds.clear();
        maps.clear();
    }
};

// The load hooks are plain functions without a context argument, so they reach the shared record
// through this static.
Leaks& leaks() {
    static Leaks instance;
    return instance;
}

auralis_status refuse_cleanly(const auralis::ModelFile*, const auralis_model_params*, auralis_model**) {
    auralis::engine_log(auralis::kLogError, "fake: the file is refused");
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// Opens the file a second time by its path and keeps that descriptor, so the file is still open
// after the refusal returns.
auralis_status refuse_leaving_it_open(const auralis::ModelFile* file, const auralis_model_params*, auralis_model**) {
    leaks().fds.push_back(open(file->path.c_str(), O_RDONLY));
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status refuse_leaving_it_mapped(const auralis::ModelFile* file, const auralis_model_params*, auralis_model**) {
    const int fd = open(file->path.c_str(), O_RDONLY);
    const size_t size = size_t(lseek(fd, 0, SEEK_END));
    void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // A mapping outlives the descriptor it was made from. Closing here leaves only the mapping, so
    // this fake triggers the mapped report and not the open one.
    close(fd);
    if (address != MAP_FAILED) leaks().maps.emplace_back(address, size);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

const auralis::arch_ops kClean{.name = "clean", .load_model = &refuse_cleanly};
const auralis::arch_ops kOpen{.name = "open", .load_model = &refuse_leaving_it_open};
const auralis::arch_ops kMapped{.name = "mapped", .load_model = &refuse_leaving_it_mapped};
// The table in the test holds a span over this array, not a copy, so the array has to outlive it.
const auralis::arch_ops* const kRecords[] = {&kClean, &kOpen, &kMapped};

// Builds a row that selects a fake by writing its name into the model's architecture key. The
// lambda keeps its own copy of the name, since it runs after this function has returned.
fixture::Refusal as(const std::string& architecture, auralis_status status, std::string log_part) {
    return {architecture + " refusal",
            [architecture](fixture::ModelSpec& s) { s.set("general.architecture", architecture); }, status,
            std::move(log_part)};
}

bool mentions(const std::vector<std::string>& failures, const std::string& part) {
    for (const std::string& failure : failures) {
        if (failure.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(RefusalRunner, ReportsEveryWayARowGoesWrong) {
    const auralis::ArchTable table{std::span<const auralis::arch_ops* const>(kRecords)};
    const auralis::ScopedArchTable scope(table);
    fixture::ModelSpec base;
    base.set("general.architecture", std::string("clean"));

    // A row whose status and log line both match must produce no failure at all.
    EXPECT_TRUE(
        fixture::run_refusals(base, {as("clean", AURALIS_STATUS_GGUF_LOAD_ERROR, "the file is refused")}).empty());
    // Each row goes wrong in exactly one way, hence the four failures. The file left open by the
    // third row must not be blamed on the fourth.
    const std::vector<std::string> failures = fixture::run_refusals(
        base, {as("clean", AURALIS_STATUS_OK, ""), as("clean", AURALIS_STATUS_GGUF_LOAD_ERROR, "words never said"),
               as("open", AURALIS_STATUS_GGUF_LOAD_ERROR, ""), as("mapped", AURALIS_STATUS_GGUF_LOAD_ERROR, "")});
    // Released only after the runner has finished, as it must see the leaks to report them.
    leaks().release();
    EXPECT_EQ(failures.size(), 4u);
    EXPECT_TRUE(mentions(failures, "[clean refusal] status 4, expected 0"));
    EXPECT_TRUE(mentions(failures, "no log line holds \"words never said\""));
    EXPECT_TRUE(mentions(failures, "[open refusal] the model file is still open"));
    EXPECT_TRUE(mentions(failures, "[mapped refusal] the model file is still mapped"));
}

}  // namespace
