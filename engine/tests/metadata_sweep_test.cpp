// The boundary sweep: every numeric metadata value of every architecture's
// small model (and every header field of the two legacy formats), one at a
// time, set to each boundary value its type takes: 0, -1, 1, 2^24+1, 2^31-1,
// 2^32-1, the value negated, and for floats also NaN, FLT_MAX and 1e-40. Each
// changed file is loaded in a child process; the load must refuse it with a
// status and an error line, or load it, and then a run of one second of audio
// must end with a status. No case may abort, draw a sanitizer report,
// allocate more than 1 GB at once or take more than 10 s. One test per
// architecture, so that CTest runs them side by side.
#include <fcntl.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "auralis.h"
#include "base/log.h"
#include "metadata_sweep_catalogue.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

// Any single request above 1 GB is a reported error rather than memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:allocator_may_return_null=0"; }

namespace {

constexpr unsigned kCaseSeconds = 10;
constexpr int32_t kClipSamples = 16000;

// One changed file: what was changed, and how to write it.
struct Case {
    std::string what;
    std::function<void(const std::string& path)> write;
};

// The boundary values of an integer type, converted to it, without
// repeats and without the value the file already holds.
template <class T>
std::vector<T> integer_boundaries(T held) {
    const int64_t wide[] = {
        0, -1, 1, (int64_t(1) << 24) + 1, int64_t(INT32_MAX), int64_t(UINT32_MAX), -static_cast<int64_t>(held)};
    std::vector<T> values;
    for (int64_t v : wide) {
        const T value = static_cast<T>(v);
        if (value != held && std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
    }
    return values;
}

template <class T>
std::vector<T> float_boundaries(T held) {
    const T wide[] = {T(0),  T(-1),      T(1),    T(16777217.0), T(2147483647.0), T(4294967295.0), T(std::nan("")),
                      -held, T(FLT_MAX), T(1e-40)};
    std::vector<T> values;
    for (T v : wide) {
        const bool seen = std::find_if(values.begin(), values.end(),
                                       [&](T w) { return std::memcmp(&w, &v, sizeof v) == 0; }) != values.end();
        if (!seen && std::memcmp(&v, &held, sizeof v) != 0) values.push_back(v);
    }
    return values;
}

template <class T>
std::vector<T> boundaries(T held) {
    if constexpr (std::is_same_v<T, bool>) {
        return {!held};
    } else if constexpr (std::is_floating_point_v<T>) {
        return float_boundaries(held);
    } else {
        return integer_boundaries(held);
    }
}

template <class T>
std::string shown(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        std::ostringstream out;
        out.precision(9);
        out << double(value);
        return out.str();
    } else if constexpr (std::is_unsigned_v<T>) {
        return std::to_string(uint64_t(value));
    } else {
        return std::to_string(int64_t(value));
    }
}

// A GGUF file with its tensor data, which writes copies of itself with one
// metadata value changed.
class GgufSource {
public:
    explicit GgufSource(const std::string& path) {
        if (path.empty()) return;
        gguf_init_params params{.no_alloc = false, .ctx = &data_};
        gguf_ = gguf_init_from_file(path.c_str(), params);
    }
    ~GgufSource() {
        if (gguf_ != nullptr) gguf_free(gguf_);
        if (data_ != nullptr) ggml_free(data_);
    }
    GgufSource(const GgufSource&) = delete;
    GgufSource& operator=(const GgufSource&) = delete;

    bool valid() const { return gguf_ != nullptr; }

    // Every case of the sweep, in key order.
    std::vector<Case> cases() const {
        std::vector<Case> out;
        for (int64_t i = 0; i < gguf_get_n_kv(gguf_); ++i) add_cases(i, out);
        return out;
    }

    // The file with an unsigned 32-bit key set to `value`; no case when the
    // file has no such key.
    std::vector<Case> with_u32(const char* key, uint32_t value) const {
        const int64_t i = gguf_find_key(gguf_, key);
        if (i < 0 || gguf_get_kv_type(gguf_, i) != GGUF_TYPE_UINT32) return {};
        return {{std::string(key) + " = " + std::to_string(value),
                 writer_with([=](gguf_context* c) { gguf_set_val_u32(c, key, value); })}};
    }

private:
    template <class T>
    void add_scalar_cases(int64_t i, T held, void (*set)(gguf_context*, const char*, T), std::vector<Case>& out) const {
        const char* key = gguf_get_key(gguf_, i);
        for (T value : boundaries(held)) {
            out.push_back(
                {std::string(key) + " = " + shown(value), writer_with([=](gguf_context* c) { set(c, key, value); })});
        }
    }

    // An array's first element takes each boundary value.
    template <class T>
    void add_array_cases(int64_t i, gguf_type type, std::vector<Case>& out) const {
        const char* key = gguf_get_key(gguf_, i);
        const size_t n = gguf_get_arr_n(gguf_, i);
        if (n == 0) return;
        const auto* data = static_cast<const T*>(gguf_get_arr_data(gguf_, i));
        for (T value : boundaries(data[0])) {
            std::vector<T> changed(data, data + n);
            changed[0] = value;
            out.push_back({std::string(key) + "[0] = " + shown(value),
                           writer_with([=](gguf_context* c) { gguf_set_arr_data(c, key, type, changed.data(), n); })});
        }
    }

    void add_cases(int64_t i, std::vector<Case>& out) const {
        if (std::strcmp(gguf_get_key(gguf_, i), "general.alignment") == 0) return;  // the layout, not a value
        switch (gguf_get_kv_type(gguf_, i)) {
            case GGUF_TYPE_UINT8: return add_scalar_cases(i, gguf_get_val_u8(gguf_, i), gguf_set_val_u8, out);
            case GGUF_TYPE_INT8: return add_scalar_cases(i, gguf_get_val_i8(gguf_, i), gguf_set_val_i8, out);
            case GGUF_TYPE_UINT16: return add_scalar_cases(i, gguf_get_val_u16(gguf_, i), gguf_set_val_u16, out);
            case GGUF_TYPE_INT16: return add_scalar_cases(i, gguf_get_val_i16(gguf_, i), gguf_set_val_i16, out);
            case GGUF_TYPE_UINT32: return add_scalar_cases(i, gguf_get_val_u32(gguf_, i), gguf_set_val_u32, out);
            case GGUF_TYPE_INT32: return add_scalar_cases(i, gguf_get_val_i32(gguf_, i), gguf_set_val_i32, out);
            case GGUF_TYPE_UINT64: return add_scalar_cases(i, gguf_get_val_u64(gguf_, i), gguf_set_val_u64, out);
            case GGUF_TYPE_INT64: return add_scalar_cases(i, gguf_get_val_i64(gguf_, i), gguf_set_val_i64, out);
            case GGUF_TYPE_FLOAT32: return add_scalar_cases(i, gguf_get_val_f32(gguf_, i), gguf_set_val_f32, out);
            case GGUF_TYPE_FLOAT64: return add_scalar_cases(i, gguf_get_val_f64(gguf_, i), gguf_set_val_f64, out);
            case GGUF_TYPE_BOOL: return add_scalar_cases(i, gguf_get_val_bool(gguf_, i), gguf_set_val_bool, out);
            case GGUF_TYPE_ARRAY: return add_array_element_cases(i, out);
            default: return;  // strings take no boundary value
        }
    }

    void add_array_element_cases(int64_t i, std::vector<Case>& out) const {
        const gguf_type type = gguf_get_arr_type(gguf_, i);
        switch (type) {
            case GGUF_TYPE_UINT8: return add_array_cases<uint8_t>(i, type, out);
            case GGUF_TYPE_INT8: return add_array_cases<int8_t>(i, type, out);
            case GGUF_TYPE_UINT16: return add_array_cases<uint16_t>(i, type, out);
            case GGUF_TYPE_INT16: return add_array_cases<int16_t>(i, type, out);
            case GGUF_TYPE_UINT32: return add_array_cases<uint32_t>(i, type, out);
            case GGUF_TYPE_INT32: return add_array_cases<int32_t>(i, type, out);
            case GGUF_TYPE_UINT64: return add_array_cases<uint64_t>(i, type, out);
            case GGUF_TYPE_INT64: return add_array_cases<int64_t>(i, type, out);
            case GGUF_TYPE_FLOAT32: return add_array_cases<float>(i, type, out);
            case GGUF_TYPE_FLOAT64: return add_array_cases<double>(i, type, out);
            default: return;
        }
    }

    // Writes the file with `change` applied to a copy of its metadata.
    template <class Change>
    std::function<void(const std::string&)> writer_with(Change change) const {
        return [this, change](const std::string& path) {
            gguf_context* copy = gguf_init_empty();
            gguf_set_kv(copy, gguf_);
            change(copy);
            for (int64_t t = 0; t < gguf_get_n_tensors(gguf_); ++t) {
                gguf_add_tensor(copy, ggml_get_tensor(data_, gguf_get_tensor_name(gguf_, t)));
            }
            const bool written = gguf_write_to_file(copy, path.c_str(), false);
            gguf_free(copy);
            if (!written) throw std::runtime_error("could not write " + path);
        };
    }

    ggml_context* data_ = nullptr;
    gguf_context* gguf_ = nullptr;
};

// A legacy file's cases: each 32-bit header field takes each boundary value.
std::vector<Case> header_cases(const std::vector<uint8_t>& base,
                               const std::vector<metadata_sweep::HeaderField>& fields) {
    std::vector<Case> out;
    for (const auto& field : fields) {
        int32_t held = 0;
        std::memcpy(&held, base.data() + field.offset, 4);
        for (int32_t value : integer_boundaries(held)) {
            std::vector<uint8_t> bytes = base;
            std::memcpy(bytes.data() + field.offset, &value, 4);
            out.push_back({field.name + " = " + std::to_string(value),
                           [bytes](const std::string& path) { fixture::write_file(path, bytes); }});
        }
    }
    return out;
}

// One second of a quiet tone with a little noise.
std::vector<float> one_second() {
    std::vector<float> pcm(kClipSamples);
    uint32_t state = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1u << 24) - 0.5f;
        pcm[i] = 0.1f * std::sin(0.07f * float(i)) + 0.01f * noise;
    }
    return pcm;
}

// The run of the model's role on one second of audio: its status.
auralis_status run_role(auralis_model* model) {
    const std::vector<float> pcm = one_second();
    const auralis::RoleSessionOptions options{.n_threads = 1};
    if (model->ops->vad_ops != nullptr) {
        auralis_vad_session* session = nullptr;
        auralis_status s = auralis::open_role_session(model, options, &session);
        if (s != AURALIS_STATUS_OK) return s;
        const int32_t frame = model->ops->vad_ops->frame_samples(model);
        const int64_t frames = frame > 0 ? kClipSamples / frame : 0;
        std::vector<float> probs(size_t(std::max<int64_t>(frames, 1)));
        s = model->ops->vad_ops->process(session, pcm.data(), frames, probs.data());
        auralis::free_role_session(session);
        return s;
    }
    if (model->ops->langid_ops != nullptr) {
        auralis_langid_session* session = nullptr;
        auralis_status s = auralis::open_role_session(model, options, &session);
        if (s != AURALIS_STATUS_OK) return s;
        std::vector<float> scores;
        s = model->ops->langid_ops->identify(session, pcm.data(), kClipSamples, &scores);
        auralis::free_role_session(session);
        return s;
    }
    if (model->ops->diarize_ops != nullptr) {
        auralis_diarize_session* session = nullptr;
        auralis_status s = auralis::open_role_session(model, options, &session);
        if (s != AURALIS_STATUS_OK) return s;
        const auralis::DiarizeParams params;
        auralis::DiarizeOutput out;
        s = model->ops->diarize_ops->diarize(session, pcm.data(), kClipSamples, &params, &out);
        auralis::free_role_session(session);
        return s;
    }
    auralis_session_params session_params;
    auralis_session_params_init(&session_params);
    session_params.n_threads = 1;
    auralis_session* session = nullptr;
    auralis_status s = auralis_session_init(model, &session_params, &session);
    if (s != AURALIS_STATUS_OK) return s;
    s = auralis_run(session, pcm.data(), kClipSamples, nullptr);
    (void)auralis_result_text(session);
    auralis_session_free(session);
    return s;
}

struct ErrorLines {
    std::string first;
    static void collect(int32_t level, const char* text, void* user_data) {
        auto* self = static_cast<ErrorLines*>(user_data);
        if (level >= auralis::kLogError && self->first.empty()) self->first = text;
    }
};

// Loads the file, runs it when it loads, and says what happened in one line.
std::string load_and_run(const std::string& path) {
    ErrorLines errors;
    auralis::set_log_sink(&ErrorLines::collect, &errors);
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    const auralis_status load = auralis_model_load_file(path.c_str(), &params, &model);
    std::string line;
    if (load != AURALIS_STATUS_OK) {
        const char* how = model != nullptr       ? "refused, model left behind: "
                          : errors.first.empty() ? "refused silently: "
                                                 : "refused: ";
        line = how + std::to_string(load) + " " + errors.first;
    } else {
        line = "ran: " + std::to_string(run_role(model)) + " at " + std::to_string(model->caps.sample_rate) + " Hz";
        auralis_model_free(model);
    }
    auralis::set_log_sink(nullptr, nullptr);
    for (char& c : line) c = c == '\n' ? ' ' : c;
    return line;
}

// The worker process: writes and loads the cases from `first` on, one line
// "<index> <outcome>" each, under a limit of kCaseSeconds a case; at the end
// one line "leaks <count>". Never returns.
[[noreturn]] void work(const std::vector<Case>& cases, size_t first, const std::string& folder, int out) {
    const std::string path = folder + "/case.bin";
    for (size_t i = first; i < cases.size(); ++i) {
        cases[i].write(path);
        alarm(kCaseSeconds);
        const std::string line = std::to_string(i) + " " + load_and_run(path) + "\n";
        alarm(0);
        if (write(out, line.data(), line.size()) < 0) _exit(3);
    }
    const std::string leaks = "leaks " + std::to_string(__lsan_do_recoverable_leak_check()) + "\n";
    if (write(out, leaks.data(), leaks.size()) < 0) _exit(3);
    _exit(0);
}

// The last lines a failed worker wrote to its standard error: the
// sanitizer's summary or the tensor library's assertion.
std::string tail_of(const std::string& path) {
    std::ifstream in(path);
    std::string line, keep;
    std::vector<std::string> telling, last;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        last.push_back(line);
        if (line.find("SUMMARY") != std::string::npos || line.find("GGML_ASSERT") != std::string::npos ||
            line.find("ERROR") != std::string::npos || line.find("GGML_ABORT") != std::string::npos) {
            telling.push_back(line);
        }
    }
    const std::vector<std::string>& lines = telling.empty() ? last : telling;
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) keep += lines[i] + " | ";
    return keep;
}

struct Outcome {
    bool sound = false;
    bool loaded = false;
    std::string line;
};

Outcome outcome_of(const std::string& said) {
    Outcome o;
    o.line = said;
    o.loaded = said.rfind("ran: ", 0) == 0;
    o.sound = o.loaded || said.rfind("refused: ", 0) == 0;
    return o;
}

std::string how_it_ended(int wait_status, const std::string& errors) {
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGALRM) {
        return "ran past " + std::to_string(kCaseSeconds) + " s";
    }
    const std::string how = WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                                     : "exit " + std::to_string(WEXITSTATUS(wait_status));
    return "ended the process (" + how + "): " + tail_of(errors);
}

// Every case's outcome, in order. A worker process takes the cases one after
// another; when one ends its process, that case's outcome says how, and a
// new worker goes on with the next case.
std::vector<Outcome> run_cases(const std::vector<Case>& cases, const std::string& folder, std::string* leaks) {
    std::vector<Outcome> outcomes(cases.size());
    const std::string errors = folder + "/stderr.txt";
    size_t next = 0;
    while (next < cases.size()) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("no pipe");
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error_file < 0 || dup2(error_file, STDERR_FILENO) < 0) _exit(4);
            work(cases, next, folder, ends[1]);
        }
        close(ends[1]);
        FILE* lines = fdopen(ends[0], "r");
        char* line = nullptr;
        size_t capacity = 0;
        for (ssize_t n; (n = getline(&line, &capacity, lines)) > 0;) {
            std::string text(line, size_t(n) - 1);
            if (text.rfind("leaks ", 0) == 0) {
                if (text != "leaks 0") *leaks += "cases " + std::to_string(next) + " on: " + tail_of(errors);
                continue;
            }
            const size_t space = text.find(' ');
            const size_t index = std::stoul(text.substr(0, space));
            outcomes[index] = outcome_of(text.substr(space + 1));
            next = index + 1;
        }
        std::free(line);
        std::fclose(lines);
        int wait_status = 0;
        waitpid(child, &wait_status, 0);
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) break;
        if (next < cases.size()) outcomes[next++].line = how_it_ended(wait_status, errors);
    }
    return outcomes;
}

// The children run on the CPU alone, and without the debugger the tensor
// library starts for its own backtrace on an abort.
const bool kQuietChildren = setenv("GGML_NO_BACKTRACE", "1", 1) == 0 && setenv("AURALIS_BACKENDS", "cpu", 1) == 0 &&
                            setenv("GGML_DISABLE_VULKAN", "1", 1) == 0;

class MetadataSweep : public ::testing::TestWithParam<metadata_sweep::CatalogueEntry> {};

TEST_P(MetadataSweep, EveryValueAtEveryBoundaryEndsInAStatus) {
    ASSERT_TRUE(kQuietChildren);
    const metadata_sweep::CatalogueEntry& entry = GetParam();
    const std::string folder = fixture::temp_folder("metadata_sweep_" + entry.name);
    const std::string base_path = folder + "/base.bin";
    entry.write(base_path);
    const GgufSource source(entry.header_fields.empty() ? base_path : std::string());
    ASSERT_TRUE(source.valid() || !entry.header_fields.empty());
    const std::vector<uint8_t> base_bytes = fixture::read_file(base_path);
    std::vector<Case> cases{
        {"the unchanged file", [&](const std::string& path) { fixture::write_file(path, base_bytes); }}};
    for (Case& c : source.valid() ? source.cases() : header_cases(base_bytes, entry.header_fields)) {
        cases.push_back(std::move(c));
    }

    const auto start = std::chrono::steady_clock::now();
    std::string leaks;
    const std::vector<Outcome> outcomes = run_cases(cases, folder, &leaks);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(outcomes[0].loaded) << outcomes[0].line;
    EXPECT_EQ(leaks, "");
    size_t refused = 0, ran = 0;
    for (size_t i = 1; i < cases.size(); ++i) {
        EXPECT_TRUE(outcomes[i].sound) << entry.name << ": " << cases[i].what << ": " << outcomes[i].line;
        if (outcomes[i].sound) (outcomes[i].loaded ? ran : refused) += 1;
    }
    std::printf("%s: %zu cases, %zu refused, %zu ran, %.1f s\n", entry.name.c_str(), cases.size() - 1, refused, ran,
                seconds);
    std::filesystem::remove_all(folder);
}

// A model runs at the rate its front end is built for and says so: a file
// whose rate the architecture cannot run at is refused with a line naming
// the key. Rates no front end honours are refused everywhere; 8 kHz loads
// only where the runs follow the file's rate, and is then what the model
// reports.
class SampleRateRule : public ::testing::TestWithParam<metadata_sweep::CatalogueEntry> {};

TEST_P(SampleRateRule, ARateIsRefusedOrReported) {
    ASSERT_TRUE(kQuietChildren);
    const metadata_sweep::CatalogueEntry& entry = GetParam();
    const std::string folder = fixture::temp_folder("metadata_rate_" + entry.name);
    entry.write(folder + "/base.bin");
    const GgufSource source(folder + "/base.bin");
    ASSERT_TRUE(source.valid());
    const uint32_t rates[] = {0u, 3u, 16000000u, 8000u, 16000u};
    std::vector<Case> cases;
    for (uint32_t rate : rates) {
        for (Case& c : source.with_u32("stt.frontend.sample_rate", rate)) cases.push_back(std::move(c));
    }
    ASSERT_EQ(cases.size(), std::size(rates)) << "the file holds no unsigned 32-bit stt.frontend.sample_rate";
    std::string leaks;
    const std::vector<Outcome> outcomes = run_cases(cases, folder, &leaks);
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
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, MetadataSweep, ::testing::ValuesIn(metadata_sweep::catalogue()),
                         [](const ::testing::TestParamInfo<metadata_sweep::CatalogueEntry>& info) {
                             return info.param.name;
                         });

// The GGUF files: the legacy formats state no sample rate.
std::vector<metadata_sweep::CatalogueEntry> gguf_entries() {
    std::vector<metadata_sweep::CatalogueEntry> entries;
    for (metadata_sweep::CatalogueEntry& e : metadata_sweep::catalogue()) {
        if (e.header_fields.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SampleRateRule, ::testing::ValuesIn(gguf_entries()),
                         [](const ::testing::TestParamInfo<metadata_sweep::CatalogueEntry>& info) {
                             return info.param.name;
                         });

}  // namespace
