// Debug dumps: off without AURALIS_DUMP_DIR, files named from the stage
// prefix and the name, exact description format, statistics against a
// double-precision reference, and refusals that write nothing. The switch is
// read once per process, so each case runs in a child process of its own.
#include "base/dump.h"

#include <fcntl.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gguf_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the body in a forked child (fresh dump state) and expects exit 0;
// the child exits 1 when any expectation inside it failed.
template <class Body>
void in_child_process(Body body) {
    // An ASSERT inside the body only leaves the body, so HasFailure turns it into exit code 1. The
    // empty pattern accepts whatever the child prints. std::exit skips the rest of the test in the
    // child, so TearDown runs in the parent alone.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Declared early because StderrRecorder::text() calls it.
std::string read_text(const fs::path& path);

// Sends the standard error stream to a file until text() is called (the
// death-test machinery already captures the stream in the child).
class StderrRecorder {
public:
    // Flushing first sends text already buffered to the old stream and keeps it out of the
    // recording. The copy made by dup is what text() later restores.
    explicit StderrRecorder(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Flushes into the file, puts the old stream back, then reads and deletes the file. Call it
    // once per recorder: it closes the saved descriptor and leaves no file behind for a second
    // read.
    std::string text() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string recorded = read_text(path_);
        fs::remove(path_);
        return recorded;
    }

private:
    std::string path_;
    // Duplicate of the original descriptor 2, held open while the file stands in for it.
    int saved_ = -1;
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so a
// missing dump shows up as a failed comparison.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reinterprets the bytes as floats in the machine's own byte order. The division drops an
// incomplete last value: 14 bytes would give 3 floats.
std::vector<float> read_floats(const fs::path& path) {
    const std::string bytes = read_text(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Lists direct entries only, in no particular order. The tests here use it just to check that a
// folder is empty.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Nine significant digits are enough to identify any float, and the expected description needs the
// same format to match character by character.
std::string g9(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// A CPU context that holds its own data, with one F32 tensor of
// ggml dimensions ne0 x ne1 filled from `values`.
struct HostTensor {
    ggml_context* context = nullptr;
    ggml_tensor* tensor = nullptr;
    HostTensor(ggml_type type, int64_t ne0, int64_t ne1, const std::vector<float>& values) {
        // Room for the rows plus four tensor headers, of which one is used; the rest leaves slack
        // for alignment. For 384 x 100 F32 values the data part is 1536 * 100 = 153600 bytes. The
        // final false makes ggml place the data inside the context.
        ggml_init_params params{ggml_row_size(type, ne0) * static_cast<size_t>(ne1) + 4 * ggml_tensor_overhead(),
                                nullptr, false};
        context = ggml_init(params);
        tensor = ggml_new_tensor_2d(context, type, ne0, ne1);
        // F32 values can be copied as they are. Other types go through ggml's setter, which
        // converts each value, as the F16 tensor in the bad-input test needs. There must be no
        // more values than ne0 * ne1.
        if (type == GGML_TYPE_F32) {
            std::memcpy(tensor->data, values.data(), values.size() * sizeof(float));
        } else {
            for (size_t i = 0; i < values.size(); ++i) ggml_set_f32_1d(tensor, static_cast<int>(i), values[i]);
        }
    }
    ~HostTensor() { ggml_free(context); }
};

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fast style forks without starting the program again, so the child sees the same
        // folder_ and the variables its body captured. Files it writes are visible to both
        // processes.
        GTEST_FLAG_SET(death_test_style, "fast");
        folder_ = fixture::temp_folder("dump_test");
    }
    void TearDown() override { fs::remove_all(folder_); }
    // Has to run before the first dump_init() of the process, because a later change of the
    // variable is ignored.
    void enable() { ::setenv("AURALIS_DUMP_DIR", folder_.c_str(), 1); }
    std::string folder_;
};

TEST_F(DumpTest, OffWithoutVariableWritesAndPrintsNothing) {
    in_child_process([&] {
        ::unsetenv("AURALIS_DUMP_DIR");
        HostTensor host(GGML_TYPE_F32, 4, 1, {1, 2, 3, 4});
        const int64_t dims[] = {4};
        // The recording lies beside the folder and not in it, so the check for an empty folder
        // stays meaningful.
        StderrRecorder recorder(folder_ + ".stderr");
        EXPECT_FALSE(auralis::dump_init());
        EXPECT_FALSE(auralis::dump_enabled());
        auralis::dump_push_stage("stage.");
        auralis::dump_tensor("t", host.tensor);
        auralis::dump_host_f32("h", static_cast<float*>(host.tensor->data), 4, dims, 1);
        // Both the name and the null tensor would draw a warning with dumps on. With dumps off,
        // arguments are not even checked.
        auralis::dump_tensor("bad/name", nullptr);
        auralis::dump_pop_stage();
        EXPECT_EQ(recorder.text(), "");
        EXPECT_TRUE(files_in(folder_).empty());
    });
}

TEST_F(DumpTest, EmptyOrMissingFolderTurnsDumpsOff) {
    in_child_process([&] {
        ::setenv("AURALIS_DUMP_DIR", "", 1);
        EXPECT_FALSE(auralis::dump_init());
    });
    in_child_process([&] {
        const std::string missing = folder_ + "/not-there";
        ::setenv("AURALIS_DUMP_DIR", missing.c_str(), 1);
        StderrRecorder recorder(folder_ + ".stderr");
        EXPECT_FALSE(auralis::dump_init());
        // The second call repeats the refusal but not the message: the exact comparison below
        // would fail on a second copy.
        EXPECT_FALSE(auralis::dump_init());
        const std::string printed = recorder.text();
        EXPECT_EQ(printed, "auralis-debug: AURALIS_DUMP_DIR=" + missing +
                               " is not an existing folder; tensor dumps are off (create the folder first)\n");
        EXPECT_FALSE(auralis::dump_enabled());
        // A missing folder is reported, never created.
        EXPECT_FALSE(fs::exists(missing));
    });
}

TEST_F(DumpTest, AnnouncesFolderOnceAndReadsSwitchOnce) {
    in_child_process([&] {
        enable();
        StderrRecorder recorder(folder_ + ".stderr");
        EXPECT_TRUE(auralis::dump_init());
        ::unsetenv("AURALIS_DUMP_DIR");
        // The variable is gone by now, yet the answer stays true because the first call settled
        // it. The recorded text must hold the announcement once, though init ran twice.
        EXPECT_TRUE(auralis::dump_init());
        EXPECT_TRUE(auralis::dump_enabled());
        EXPECT_EQ(recorder.text(), "auralis-debug: dumping tensors to " + folder_ + "\n");
    });
}

TEST_F(DumpTest, StagedTensorDumpWritesRawValuesAndExactDescription) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        const std::vector<float> values = fixture::fill_values(fixture::Fill::random(7, 3.0f), 384 * 100);
        HostTensor host(GGML_TYPE_F32, 384, 100, values);
        // The prefix is joined to the name without a separator, so its trailing dot is part of the
        // file name checked below.
        auralis::dump_push_stage("stream.chunk.2.");
        auralis::dump_tensor("enc.block.3.out", host.tensor, "encoder");
        auralis::dump_pop_stage();

        const fs::path base = fs::path(folder_) / "stream.chunk.2.enc.block.3.out";
        EXPECT_EQ(read_floats(base.string() + ".f32"), values);

        // The sum is kept in double, so rounding over 38400 additions cannot disturb the nine
        // digits that are compared.
        double low = values[0], high = values[0], sum = 0.0;
        for (const float v : values) {
            low = std::min<double>(low, v);
            high = std::max<double>(high, v);
            sum += v;
        }
        // The shape is ggml's dimensions reversed: ne0 = 384 varies fastest, so it comes last in
        // row-major order. The name leaves out the pushed prefix, and "stage" is the third
        // argument of dump_tensor, not that prefix.
        const std::string expected =
            "{\n"
            "  \"name\": \"enc.block.3.out\",\n"
            "  \"stage\": \"encoder\",\n"
            "  \"shape\": [100, 384],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": " +
            g9(low) +
            ",\n"
            "  \"max\": " +
            g9(high) +
            ",\n"
            "  \"mean\": " +
            g9(sum / static_cast<double>(values.size())) +
            ",\n"
            "  \"source\": { \"kind\": \"aur\" }\n"
            "}\n";
        EXPECT_EQ(read_text(base.string() + ".json"), expected);
    });
}

TEST_F(DumpTest, HostDumpNamesDescriptionWithFullBaseName) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        const std::vector<float> values = {1.5f, -2.0f, 4.25f, 0.0f, 8.0f, -0.5f};
        const int64_t dims[] = {2, 3};
        auralis::dump_push_stage("outer.");
        // Prefixes do not add up: only the innermost one counts, so the file is spk.1.feat and not
        // outer.spk.1.feat. After one pop the outer prefix applies again, which gives outer.after.
        auralis::dump_push_stage("spk.1.");
        auralis::dump_host_f32("feat", values.data(), 6, dims, 2);
        auralis::dump_pop_stage();
        auralis::dump_host_f32("after", values.data(), 6, dims, 2);
        auralis::dump_pop_stage();
        auralis::dump_pop_stage();  // popping an empty list is harmless
        auralis::dump_host_f32("plain", values.data(), 6, dims, 2);

        const std::string json = read_text(fs::path(folder_) / "spk.1.feat.json");
        // Unlike dump_tensor, a host dump puts the prefix into the name and writes no stage field.
        // Its dimensions are already in row-major order, so 2, 3 is not reversed.
        EXPECT_NE(json.find("  \"name\": \"spk.1.feat\",\n"), std::string::npos) << json;
        EXPECT_NE(json.find("  \"shape\": [2, 3],\n"), std::string::npos) << json;
        EXPECT_EQ(json.find("\"stage\""), std::string::npos) << json;
        // The six values add up to 11.25, and 11.25 / 6 = 1.875, which is exact in binary.
        EXPECT_NE(json.find("  \"mean\": 1.875,\n"), std::string::npos) << json;
        EXPECT_EQ(read_floats(fs::path(folder_) / "spk.1.feat.f32"), values);
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "outer.after.f32"));
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "plain.json"));
    });
}

TEST_F(DumpTest, BackendTensorIsReadFromItsBuffer) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        // With no_alloc set the tensor has no data of its own. The next steps place it in a
        // backend buffer, so the dump has to work for a tensor whose memory is outside the
        // context.
        ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* context = ggml_init(params);
        ggml_tensor* tensor = ggml_new_tensor_1d(context, GGML_TYPE_F32, 5);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(context, cpu);
        const std::vector<float> values = {3, 1, 4, 1, 5};
        ggml_backend_tensor_set(tensor, values.data(), 0, sizeof(float) * values.size());
        auralis::dump_tensor("vec", tensor);
        EXPECT_EQ(read_floats(fs::path(folder_) / "vec.f32"), values);
        // A one-dimensional tensor has ggml dimensions 5, 1, 1, 1, and the trailing ones are left
        // out of the shape.
        EXPECT_NE(read_text(fs::path(folder_) / "vec.json").find("\"shape\": [5],"), std::string::npos);
        // The buffer goes before the backend that allocated it, and the context with the tensor
        // header goes last.
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(cpu);
        ggml_free(context);
    });
}

TEST_F(DumpTest, NanOnlyTensorWritesNullStatistics) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        const float nan = std::numeric_limits<float>::quiet_NaN();
        HostTensor host(GGML_TYPE_F32, 3, 1, {nan, nan, nan});
        auralis::dump_tensor("nan", host.tensor);
        const std::string json = read_text(fs::path(folder_) / "nan.json");
        // With nothing but NaN there is no value to take statistics from, and JSON has no way to
        // write NaN, so all three become null. The dump itself is still made.
        EXPECT_NE(json.find("  \"min\": null,\n  \"max\": null,\n  \"mean\": null,\n"), std::string::npos) << json;
        EXPECT_NE(json.find("\"shape\": [3],"), std::string::npos) << json;
    });
}

TEST_F(DumpTest, StringsInDescriptionAreEscaped) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        HostTensor host(GGML_TYPE_F32, 1, 1, {2.0f});
        // A quote is not an unsafe character: the file name keeps it as it is, and only the JSON
        // text escapes it.
        auralis::dump_tensor("quote\"name", host.tensor, "say \"hi\"\n");
        const std::string json = read_text(fs::path(folder_) / "quote\"name.json");
        EXPECT_NE(json.find("  \"name\": \"quote\\\"name\",\n"), std::string::npos) << json;
        EXPECT_NE(json.find("  \"stage\": \"say \\\"hi\\\"\\u000a\",\n"), std::string::npos) << json;
    });
}

TEST_F(DumpTest, RefusalsWarnAndWriteNothing) {
    struct Refusal {
        const char* stage;  // pushed before the dump, or null
        const char* name;
        // Picks dump_host_f32 when true and dump_tensor when false, so both entry points are held
        // to the same name check.
        bool host;
        // Compared in full. It quotes the name as passed, without the prefix: stage "../" with
        // name "x" is reported as "x".
        const char* warning;
    };
    const Refusal cases[] = {
        {nullptr, "../x", false, "auralis-debug: dump_tensor: rejecting unsafe name \"../x\"\n"},
        {nullptr, "a/b", true, "auralis-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"},
        {nullptr, "..\\x", false, "auralis-debug: dump_tensor: rejecting unsafe name \"..\\x\"\n"},
        {nullptr, "tab\tname", false, "auralis-debug: dump_tensor: rejecting unsafe name \"tab\tname\"\n"},
        {nullptr, "", true, "auralis-debug: dump_host_f32: rejecting unsafe name \"\"\n"},
        {nullptr, nullptr, false, "auralis-debug: dump_tensor: rejecting unsafe name \"(null)\"\n"},
        // The check covers the whole file name, stage prefix included.
        {"../", "x", false, "auralis-debug: dump_tensor: rejecting unsafe name \"x\"\n"},
        {"dir/", "x", true, "auralis-debug: dump_host_f32: rejecting unsafe name \"x\"\n"},
    };
    for (const Refusal& c : cases) {
        in_child_process([&] {
            enable();
            ASSERT_TRUE(auralis::dump_init());
            HostTensor host(GGML_TYPE_F32, 2, 1, {1, 2});
            const int64_t dims[] = {2};
            if (c.stage != nullptr) auralis::dump_push_stage(c.stage);
            // Recording starts after dump_init(), otherwise its announcement would be part of the
            // text compared with the warning.
            StderrRecorder recorder(folder_ + ".stderr");
            if (c.host) {
                auralis::dump_host_f32(c.name, static_cast<float*>(host.tensor->data), 2, dims, 1);
            } else {
                auralis::dump_tensor(c.name, host.tensor);
            }
            EXPECT_EQ(recorder.text(), c.warning);
            EXPECT_TRUE(files_in(folder_).empty());
            // An accepted "../x" would land one level above the folder, where the listing on the
            // previous line cannot see it.
            EXPECT_FALSE(fs::exists(fs::path(folder_).parent_path() / "x.f32"));
        });
    }
}

TEST_F(DumpTest, BadInputsWarnWithTheirReason) {
    struct BadInput {
        const char* warning;
        // A plain function pointer, so the lambdas in the table cannot capture anything. They get
        // the tensors as arguments, and values is static so that they can still name it.
        void (*dump)(ggml_tensor* f32, ggml_tensor* f16);
    };
    static const float values[6] = {1, 2, 3, 4, 5, 6};
    const BadInput cases[] = {
        {"auralis-debug: dump_tensor(\"n\"): null tensor\n",
         [](ggml_tensor*, ggml_tensor*) { auralis::dump_tensor("n", nullptr); }},
        {"auralis-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n",
         [](ggml_tensor*, ggml_tensor* f16) { auralis::dump_tensor("half", f16); }},
        {"auralis-debug: dump_host_f32(\"h\"): null data or zero elements\n",
         [](ggml_tensor*, ggml_tensor*) {
             const int64_t dims[] = {1};
             auralis::dump_host_f32("h", nullptr, 1, dims, 1);
         }},
        {"auralis-debug: dump_host_f32(\"h\"): null data or zero elements\n",
         [](ggml_tensor*, ggml_tensor*) {
             // The data is present here and only the count is zero. It shares its message with the
             // null pointer case above.
             const int64_t dims[] = {1};
             auralis::dump_host_f32("h", values, 0, dims, 1);
         }},
        {"auralis-debug: dump_host_f32(\"h\"): missing shape\n",
         [](ggml_tensor*, ggml_tensor*) { auralis::dump_host_f32("h", values, 6, nullptr, 2); }},
        {"auralis-debug: dump_host_f32(\"h\"): non-positive shape[1]=0\n",
         [](ggml_tensor*, ggml_tensor*) {
             // The message counts dimensions from zero, so the second one is shape[1]. The sign
             // check comes before the product check, which would otherwise report 0 against 6.
             const int64_t dims[] = {6, 0};
             auralis::dump_host_f32("h", values, 6, dims, 2);
         }},
        {"auralis-debug: dump_host_f32(\"h\"): shape product 8 != n_elem 6\n",
         [](ggml_tensor*, ggml_tensor*) {
             // Each dimension is valid alone, but 2 * 4 = 8 does not match the 6 elements passed.
             const int64_t dims[] = {2, 4};
             auralis::dump_host_f32("h", values, 6, dims, 2);
         }},
    };
    for (const BadInput& c : cases) {
        in_child_process([&] {
            enable();
            ASSERT_TRUE(auralis::dump_init());
            // Both tensors are built for each case though no case needs both, which keeps one
            // signature for the whole table.
            HostTensor f32(GGML_TYPE_F32, 2, 1, {1, 2});
            HostTensor f16(GGML_TYPE_F16, 2, 1, {1, 2});
            StderrRecorder recorder(folder_ + ".stderr");
            c.dump(f32.tensor, f16.tensor);
            EXPECT_EQ(recorder.text(), c.warning);
            EXPECT_TRUE(files_in(folder_).empty());
        });
    }
}

TEST_F(DumpTest, StagePrefixesBelongToTheirThread) {
    in_child_process([&] {
        enable();
        ASSERT_TRUE(auralis::dump_init());
        const std::vector<float> values = {1, 2};
        const int64_t dims[] = {2};
        auralis::dump_push_stage("main.");
        // The new thread starts with an empty prefix list even though its creator has just pushed
        // one, so its file is worker.f32. The switch itself is shared: the thread dumps without
        // calling dump_init().
        std::thread other([&] { auralis::dump_host_f32("worker", values.data(), 2, dims, 1); });
        other.join();
        // Runs after the join and shows that this thread's own prefix is still in place.
        auralis::dump_host_f32("caller", values.data(), 2, dims, 1);
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "worker.f32"));
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "main.caller.f32"));
    });
}

TEST_F(DumpTest, MarkOutputOnlyWhenEnabled) {
    in_child_process([&] {
        ::unsetenv("AURALIS_DUMP_DIR");
        HostTensor host(GGML_TYPE_F32, 2, 1, {1, 2});
        auralis::dump_init();
        auralis::dump_mark_output(host.tensor);
        // The output flag tells ggml's graph allocator not to reuse the tensor's memory, which
        // costs memory. It must therefore stay clear when dumps are off.
        EXPECT_EQ(host.tensor->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    });
    in_child_process([&] {
        enable();
        HostTensor host(GGML_TYPE_F32, 2, 1, {1, 2});
        auralis::dump_init();
        auralis::dump_mark_output(host.tensor);
        // A null tensor is ignored, so callers may mark optional tensors without a check.
        auralis::dump_mark_output(nullptr);
        EXPECT_NE(host.tensor->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    });
}

}  // namespace
