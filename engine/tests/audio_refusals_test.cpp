// Bad audio and bad run records into every model the fixture writer makes,
// through the public API: each refusal answers its status with one line that
// names what to change, a clip too short or too long for the model is
// refused from its sample count (in a batch too, beside a clip that runs),
// and the result getters asked for an item that is not there give an empty
// record.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_session_fixture.h"
#include "auralis.h"
#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "fixture/gguf_fixture.h"
#include "fixture/test_audio.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite5_ctc_fixture.h"
#include "granite_nar_fixture.h"
#include "granite_speech_forced.h"
#include "log_capture.h"
#include "medasr_fixture.h"
#include "moonshine_fixture.h"
#include "moonshine_streaming_fixture.h"
#include "moss_fixture.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "runtime/run_path.h"
#include "runtime/session.h"
#include "sensevoice_fixture.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"
#include "whisper_fixture.h"
#include "whisper_forced_fixture.h"

namespace {

// What a model answers to a clip too short for it: its status for one
// sample and for 25 ms, each with a line led by the architecture's name
// when it is not 0.
struct ShortClips {
    auralis_status one_sample;
    auralis_status ms25;
};

struct Model {
    std::string name;  // the test's name
    std::string arch;  // what the architecture's lines start with
    std::function<void(const std::string& path)> write;
    ShortClips short_clips;
    // The model refuses a clip past its limit (17); false for the models
    // that take audio of any length, which are not given the long clip.
    bool refuses_long_clips = true;
    int32_t accepted_samples = 16000;  // a clip the model transcribes
};

// The test's name stands for the record in GoogleTest's messages.
void PrintTo(const Model& model, std::ostream* out) { *out << model.name; }

template <class Description>
std::function<void(const std::string&)> writer(std::function<Description()> make) {
    return [make](const std::string& path) { make().write(path); };
}

parakeet_fixture::ParakeetFile parakeet(parakeet_fixture::Head head) {
    parakeet_fixture::Options o;
    o.head = head;
    o.layers = 1;
    o.forced_text = "hello world";
    return parakeet_fixture::make_parakeet_file(o);
}

// Width 16 holds the forced tokens' directions; every decoder position
// chooses the end of text, so a run decodes one token a window.
whisper_fixture::Description whisper_description(bool legacy) {
    whisper_fixture::Options o = whisper_fixture::tiny_options();
    o.d_model = 16;
    o.ffn = 4 * o.d_model;
    o.compact_vocabulary = true;
    if (legacy) {  // the legacy format's fixed 30 s window
        o.n_samples = 480000;
        o.nb_max_frames = 3000;
        o.enc_positions = 1500;
    }
    const int32_t eot = whisper_fixture::token_ids(o.vocab).eot;
    std::map<int32_t, int32_t> chosen;
    for (int32_t position = 0; position < 8; ++position) chosen[position] = eot;
    return whisper_forced::forced(o, chosen);
}

// Each prompt format ends with its own token, which the first link follows.
canary_fixture::Options canary_options(const std::string& format) {
    const std::string hello = "\xE2\x96\x81hello";
    const std::string last = format == "canary2" ? "<|nodiarize|>" : "<|pnc|>";
    canary_fixture::Options o = canary_fixture::forced({{last, hello}, {hello, "</s>"}});
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.format = format;
    if (format == "canary2") {
        o.projection = true;
        o.hidden = 24;
    }
    return o;
}

constexpr auralis_status kOk = AURALIS_STATUS_OK;
constexpr auralis_status kInvalid = AURALIS_STATUS_INVALID_ARGUMENT;
constexpr auralis_status kTooShort = AURALIS_STATUS_INPUT_TOO_SHORT;

const std::vector<Model>& models() {
    using fixture::ModelSpec;
    static const std::vector<Model> all = {
        {"parakeet_tdt",
         "parakeet",
         writer<parakeet_fixture::ParakeetFile>([] { return parakeet(parakeet_fixture::Head::kTdt); }),
         {kInvalid, kOk},
         false},
        {"parakeet_rnnt",
         "parakeet",
         writer<parakeet_fixture::ParakeetFile>([] { return parakeet(parakeet_fixture::Head::kRnnt); }),
         {kInvalid, kOk},
         false},
        {"parakeet_ctc",
         "parakeet",
         writer<parakeet_fixture::ParakeetFile>([] { return parakeet(parakeet_fixture::Head::kCtc); }),
         {kInvalid, kOk},
         false},
        {"whisper",
         "whisper",
         writer<ModelSpec>([] { return whisper_fixture::gguf_spec(whisper_description(false)); }),
         {kOk, kOk},
         false},
        {"whisper_legacy",
         "whisper",
         writer<fixture::LegacyWhisperFile>([] { return whisper_fixture::legacy_file(whisper_description(true)); }),
         {kOk, kOk},
         false},
        {"canary",
         "canary",
         writer<ModelSpec>([] { return canary_fixture::make_canary_file(canary_options("canary")); }),
         {kInvalid, kOk}},
        {"canary2",
         "canary",
         writer<ModelSpec>([] { return canary_fixture::make_canary_file(canary_options("canary2")); }),
         {kInvalid, kOk}},
        {"cohere",
         "cohere",
         writer<ModelSpec>([] {
             cohere_fixture::Options o = cohere_fixture::forced({"\xE2\x96\x81hello", "."});
             o.enc_layers = 1;
             o.dec_layers = 1;
             return cohere_fixture::make_cohere_file(o);
         }),
         {kInvalid, kOk}},
        {"voxtral",
         "voxtral",
         writer<ModelSpec>([] { return voxtral_fixture::forced_description(voxtral_fixture::greeting_chain()); }),
         {kOk, kOk}},
        {"voxtral_realtime",
         "voxtral_realtime",
         writer<ModelSpec>(
             [] { return voxtral_realtime_fixture::forced_description(voxtral_realtime_fixture::hi_chain()); }),
         {kOk, kOk}},
        {"qwen3_asr",
         "qwen3_asr",
         writer<ModelSpec>([] { return qwen3_asr_fixture::forced_description(qwen3_asr_fixture::hi_chain()); }),
         {kInvalid, kOk}},
        {"canary_qwen",
         "canary_qwen",
         writer<ModelSpec>([] { return canary_qwen_fixture::forced_description(canary_qwen_fixture::hello_chain()); }),
         {kInvalid, kOk}},
        {"funasr_nano",
         "funasr_nano",
         writer<ModelSpec>([] { return funasr_nano_fixture::forced_description(funasr_nano_fixture::hello_chain()); }),
         {kInvalid, kOk}},
        {"moss",
         "moss",
         writer<ModelSpec>([] { return moss_fixture::forced_description(moss_fixture::tagged_chain()); }),
         {kOk, kOk}},
        {"granite_speech",
         "granite",
         writer<ModelSpec>([] { return granite_speech_fixture::forced_file(granite_speech_fixture::hello_chain); }),
         {kInvalid, kOk}},
        {"granite_nar",
         "granite_nar",
         writer<ModelSpec>([] { return granite_nar_fixture::make_file(granite_nar_fixture::forced_hello()); }),
         {kInvalid, kTooShort}},
        {"granite5_ctc",
         "granite5_ctc",
         writer<ModelSpec>(
             [] { return granite5_fixture::make_file(granite5_fixture::forced(granite5_fixture::kHello)); }),
         {kInvalid, kTooShort},
         false},
        {"moonshine",
         "moonshine",
         writer<ModelSpec>([] {
             const moonshine_fixture::Geometry g;
             ModelSpec s = moonshine_fixture::model_description(g);
             moonshine_fixture::force(s, g, moonshine_fixture::chain({10, 11, 12}));
             return s;
         }),
         {kTooShort, kOk}},
        // The tiny adapter's 64 positions take 0.1 s.
        {"moonshine_streaming",
         "moonshine_streaming",
         writer<ModelSpec>([] {
             return moonshine_streaming_fixture::forced({10, 11, 12});
         }),
         {kOk, kOk},
         true,
         1280},
        {"sensevoice",
         "sensevoice",
         writer<ModelSpec>([] {
             return sensevoice_fixture::make_file(sensevoice_fixture::forced(sensevoice_fixture::kWordStart + "hello"));
         }),
         {kInvalid, kOk},
         false},
        {"gigaam_rnnt",
         "gigaam",
         writer<ModelSpec>([] { return gigaam_fixture::make_file(gigaam_fixture::rnnt(gigaam_fixture::kHello)); }),
         {kInvalid, kOk},
         false},
        {"gigaam_ctc",
         "gigaam",
         writer<ModelSpec>([] { return gigaam_fixture::make_file(gigaam_fixture::ctc(gigaam_fixture::kWorld)); }),
         {kInvalid, kOk},
         false},
        {"medasr",
         "medasr",
         writer<ModelSpec>([] {
             return medasr_fixture::make_file(
                 medasr_fixture::forced(medasr_fixture::piece_id(medasr_fixture::kWordStart + "hello")));
         }),
         {kInvalid, kTooShort},
         false},
    };
    return all;
}

// Ends the process when a run outlives its bound: a run that does not
// return is a failure, and the test must not wait for it.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds bound)
        : what_(std::move(what)), thread_([this, bound] { watch(bound); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (done_.wait_for(lock, bound, [this] { return finished_; })) return;
        std::fprintf(stderr, "audio_refusals_test: %s still running after %lld s\n", what_.c_str(),
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// A run's status, its log lines and how long it took.
struct Answer {
    auralis_status status = AURALIS_STATUS_OK;
    std::vector<log_capture::Line> lines;
    double seconds = 0.0;
    std::string log() const {
        std::string out;
        for (const log_capture::Line& line : lines) out += line.text + "\n";
        return out.empty() ? "(no line)\n" : out;
    }
    bool has_error_led_by(const std::string& lead) const {
        for (const log_capture::Line& line : lines) {
            if (line.level == auralis::kLogError && line.text.rfind(lead, 0) == 0) return true;
        }
        return false;
    }
};

class AudioRefusals : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("audio_refusals");
        const std::string path = folder_ + "/" + GetParam().name + ".gguf";
        GetParam().write(path);
        ASSERT_EQ(fixture::open_with_session(path, AURALIS_BACKEND_CPU, &model_, &session_), AURALIS_STATUS_OK);
    }
    void TearDown() override {
        auralis_session_free(session_);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }

    Answer run(const float* pcm, int32_t n, const auralis_run_params* params = nullptr) {
        log_capture::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        Answer answer;
        answer.status = auralis_run(session_, pcm, n, params);
        answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        answer.lines = log.lines();
        return answer;
    }
    float frontend_ms() const {
        auralis_timings timings;
        auralis_timings_init(&timings);
        EXPECT_EQ(auralis_result_get_timings(session_, &timings), AURALIS_STATUS_OK);
        return timings.frontend_ms;
    }

    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

// A clip of n samples: a quiet tone.
std::vector<float> clip(int32_t n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(0.0625f * float(i));
    return pcm;
}

TEST_P(AudioRefusals, BadArgumentsAreRefusedWithOneLineNamingThem) {
    const std::vector<float> second = clip(16000);
    std::vector<float> nan = second, infinite = second, negative_infinite = second;
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    infinite[15999] = std::numeric_limits<float>::infinity();
    negative_infinite[0] = -std::numeric_limits<float>::infinity();
    const char* null_entry[] = {"Wordwhirl", nullptr};
    const uint64_t short_extension[2] = {8, AURALIS_MAKE_TAG('N', 'O', 'N', 'E')};
    const uint64_t unknown_extension[2] = {16, AURALIS_MAKE_TAG('N', 'O', 'N', 'E')};
    using Edit = std::function<void(auralis_run_params&)>;
    const Edit none = [](auralis_run_params&) {};
    const struct {
        const char* what;
        const float* pcm;
        int32_t n;
        Edit edit;
        auralis_status status;
        const char* line;
    } cases[] = {
        {"no samples", nullptr, 16000, none, kInvalid, "auralis_run: pcm is NULL"},
        {"a count of 0", second.data(), 0, none, kInvalid, "auralis_run: n_samples is 0"},
        {"a negative count", second.data(), -1, none, kInvalid, "auralis_run: n_samples is -1"},
        {"a NaN sample", nan.data(), 16000, none, kInvalid, "auralis_run: pcm[7] is NaN"},
        {"an infinite sample", infinite.data(), 16000, none, kInvalid, "auralis_run: pcm[15999] is +infinity"},
        {"a negative infinite sample", negative_infinite.data(), 16000, none, kInvalid,
         "auralis_run: pcm[0] is -infinity"},
        {"a short run record", second.data(), 16000, [](auralis_run_params& p) { p.struct_size = 8; },
         AURALIS_STATUS_BAD_STRUCT_SIZE, "auralis_run: auralis_run_params.struct_size is 8"},
        {"task 9", second.data(), 16000, [](auralis_run_params& p) { p.task = 9; }, kInvalid,
         "auralis_run: auralis_run_params.task is 9"},
        {"timestamps -2", second.data(), 16000, [](auralis_run_params& p) { p.timestamps = -2; }, kInvalid,
         "auralis_run: auralis_run_params.timestamps is -2"},
        {"pnc 3", second.data(), 16000, [](auralis_run_params& p) { p.pnc = 3; }, kInvalid,
         "auralis_run: auralis_run_params.pnc is 3"},
        {"itn INT32_MIN", second.data(), 16000, [](auralis_run_params& p) { p.itn = INT32_MIN; }, kInvalid,
         "auralis_run: auralis_run_params.itn is -2147483648"},
        {"diarize 7", second.data(), 16000, [](auralis_run_params& p) { p.diarize = 7; }, kInvalid,
         "auralis_run: auralis_run_params.diarize is 7"},
        {"a NULL vocabulary entry", second.data(), 16000,
         [&](auralis_run_params& p) {
             p.vocabulary = null_entry;
             p.n_vocabulary = 2;
         },
         kInvalid, "auralis_run: vocabulary has a NULL entry"},
        {"a vocabulary count without terms", second.data(), 16000, [](auralis_run_params& p) { p.n_vocabulary = 3; },
         kInvalid, "auralis_run: vocabulary is NULL or n_vocabulary is negative"},
        {"a short extension", second.data(), 16000, [&](auralis_run_params& p) { p.extension = short_extension; },
         AURALIS_STATUS_BAD_STRUCT_SIZE, "auralis_run: the extension record's struct_size is 8"},
        {"an extension of no architecture", second.data(), 16000,
         [&](auralis_run_params& p) { p.extension = unknown_extension; }, kInvalid, "auralis_run: model '"},
    };
    for (const auto& c : cases) {
        auralis_run_params params;
        auralis_run_params_init(&params);
        c.edit(params);
        const Answer a = run(c.pcm, c.n, &params);
        EXPECT_EQ(a.status, c.status) << c.what << "; log:\n" << a.log();
        ASSERT_EQ(a.lines.size(), 1u) << c.what << "; log:\n" << a.log();
        EXPECT_EQ(a.lines[0].level, auralis::kLogError) << c.what;
        EXPECT_EQ(a.lines[0].text.rfind(c.line, 0), 0u) << c.what << ": " << a.lines[0].text;
    }
}

TEST_P(AudioRefusals, ClipsTooShortAnswerTheModelsStatusWithALine) {
    const Model& m = GetParam();
    const std::vector<float> samples = clip(400);
    const struct {
        const char* what;
        int32_t n;
        auralis_status status;
    } cases[] = {{"one sample", 1, m.short_clips.one_sample}, {"25 ms", 400, m.short_clips.ms25}};
    for (const auto& c : cases) {
        const Answer a = run(samples.data(), c.n);
        EXPECT_EQ(a.status, c.status) << c.what << "; log:\n" << a.log();
        if (a.status != AURALIS_STATUS_OK) {
            EXPECT_TRUE(a.has_error_led_by(m.arch)) << c.what << ": no error line led by \"" << m.arch << "\"; log:\n"
                                                    << a.log();
        }
    }
}

// The models with a limit on the clip's length.
class LongClipRefusals : public AudioRefusals {};

std::vector<Model> limited_models() {
    std::vector<Model> limited;
    for (const Model& m : models()) {
        if (m.refuses_long_clips) limited.push_back(m);
    }
    return limited;
}

// 10^8 samples, 6,250 s at 16 kHz: refused from the count, before the front
// end has seen a sample. The watchdog bounds a run that works through them.
TEST_P(LongClipRefusals, AClipPastTheLimitIsRefusedFromItsCount) {
    const Model& m = GetParam();
    constexpr int32_t kSamples = 100000000;
    const std::vector<float> samples(size_t(kSamples), 0.01f);
    Answer a;
    {
        const Watchdog watchdog(m.name + ": the 6,250 s clip", std::chrono::seconds(30));
        a = run(samples.data(), kSamples);
    }
    EXPECT_EQ(a.status, AURALIS_STATUS_INPUT_TOO_LONG) << a.log();
    EXPECT_TRUE(a.has_error_led_by(m.arch + " run")) << a.log();
    EXPECT_EQ(frontend_ms(), 0.0f) << "the front end ran";
    EXPECT_LT(a.seconds, 5.0);
}

// The models whose batch hook has a road of its own, each with a clip past
// its limit: 10^8 samples, or for MOSS 75 s and Voxtral 87.5 s, past the
// context yet short enough for the batched road (a prompt over the prefill
// chunk runs the batch clip by clip, so that the prefill can go in chunks).
// Moonshine batches clips together on graphics devices only; on the CPU its
// clips run one by one, each refused by its own run with that run's line.
struct LongBatchClip {
    int32_t samples = 100000000;
    bool batched = true;  // the batch's own line names the clip
};

const std::map<std::string, LongBatchClip>& long_batch_clips() {
    static const std::map<std::string, LongBatchClip> clips = {
        {"qwen3_asr", {}},        {"canary_qwen", {}},    {"funasr_nano", {}},
        {"moss", {1200000}},      {"granite_speech", {}}, {"moonshine", {100000000, false}},
        {"voxtral_realtime", {}}, {"voxtral", {1400000}},
    };
    return clips;
}

std::vector<Model> batched_models() {
    std::vector<Model> batched;
    for (const Model& m : models()) {
        if (long_batch_clips().count(m.name) != 0) batched.push_back(m);
    }
    return batched;
}

class LongClipBatches : public AudioRefusals {
protected:
    // The batch of `clips` through the runtime's batch path: its status, its
    // log lines and how long it took.
    Answer run_batch(const std::vector<const std::vector<float>*>& clips) {
        std::vector<const float*> samples;
        std::vector<int32_t> counts;
        for (const std::vector<float>* c : clips) {
            samples.push_back(c->data());
            counts.push_back(int32_t(c->size()));
        }
        auralis_run_params params;
        auralis_run_params_init(&params);
        log_capture::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        Answer answer;
        answer.status =
            auralis::run_batch_core(session_, samples.data(), counts.data(), int32_t(clips.size()), &params);
        answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        answer.lines = log.lines();
        return answer;
    }
};

// The refusal line of a run ("<arch> run: input ..."), as the batch gives it
// for its clip `clip` ("<arch> run_batch: utterance <clip> ...").
std::string as_batch_line(const std::string& line, const std::string& arch, int32_t clip) {
    const std::string run = arch + " run: input";
    if (line.rfind(run, 0) != 0) return line;
    return arch + " run_batch: utterance " + std::to_string(clip) + line.substr(run.size());
}

std::string first_error(const Answer& answer) {
    for (const log_capture::Line& line : answer.lines) {
        if (line.level == auralis::kLogError) return line.text;
    }
    return "";
}

// The long clip is refused from its count as its own run refuses it (17,
// the same line naming the clip), before any front end reads it; the clip
// beside it gets the record of its own run.
TEST_P(LongClipBatches, AClipPastTheLimitIsRefusedFromItsCountAndTheOtherClipRuns) {
    const Model& m = GetParam();
    const LongBatchClip& c = long_batch_clips().at(m.name);
    const std::vector<float> normal = clip(m.accepted_samples);
    const std::vector<float> long_clip(size_t(c.samples), 0.01f);
    const Answer alone = run(long_clip.data(), c.samples);
    ASSERT_EQ(alone.status, AURALIS_STATUS_INPUT_TOO_LONG) << alone.log();
    const std::string line = c.batched ? as_batch_line(first_error(alone), m.arch, 1) : first_error(alone);
    const Answer own = run(normal.data(), int32_t(normal.size()));
    const auralis_batch_result own_record = auralis::snapshot_result(*session_, own.status);
    Answer batch;
    {
        const Watchdog watchdog(m.name + ": the batch with the long clip", std::chrono::seconds(30));
        batch = run_batch({&normal, &long_clip});
    }
    ASSERT_EQ(batch.status, AURALIS_STATUS_OK) << batch.log();
    const std::vector<auralis_batch_result>& records = session_->batch_results;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].status, AURALIS_STATUS_INPUT_TOO_LONG) << batch.log();
    EXPECT_EQ(records[1].frontend_us, 0);
    EXPECT_EQ(first_error(batch), line) << batch.log();
    EXPECT_LT(batch.seconds, 5.0);
    EXPECT_EQ(records[0].status, own_record.status);
    EXPECT_EQ(records[0].text, own_record.text);
    EXPECT_EQ(records[0].valid, own_record.valid);
}

// A copy getter asked for an item outside the result: 0, the caller's size,
// every field 0 and a text of "".
template <class Info>
void expect_empty_records(const auralis_session* session, int32_t count,
                          auralis_status (*get)(const auralis_session*, int32_t, Info*)) {
    for (const int32_t index : {-1, count, INT32_MAX}) {
        Info info;
        std::memset(&info, 0x5A, sizeof info);
        info.struct_size = sizeof info;
        EXPECT_EQ(get(session, index, &info), AURALIS_STATUS_OK) << index;
        if constexpr (requires { info.text; }) {
            EXPECT_STREQ(info.text, "") << index;
            info.text = nullptr;
        }
        Info zero{};
        zero.struct_size = sizeof zero;
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << index << ": a field is not 0";
    }
}

TEST_P(AudioRefusals, ItemsOutsideTheResultReadAsEmptyRecords) {
    const std::vector<float> samples = clip(GetParam().accepted_samples);
    const Answer a = run(samples.data(), int32_t(samples.size()));
    ASSERT_EQ(a.status, AURALIS_STATUS_OK) << a.log();
    expect_empty_records(session_, auralis_result_n_tokens(session_), &auralis_result_get_token);
    expect_empty_records(session_, auralis_result_n_words(session_), &auralis_result_get_word);
    expect_empty_records(session_, auralis_result_n_segments(session_), &auralis_result_get_segment);
    expect_empty_records(session_, auralis_result_n_speaker_turns(session_), &auralis_result_get_speaker_turn);
    expect_empty_records(nullptr, 0, &auralis_result_get_segment);
}

std::string model_name(const ::testing::TestParamInfo<Model>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryModel, AudioRefusals, ::testing::ValuesIn(models()), model_name);
INSTANTIATE_TEST_SUITE_P(LimitedModels, LongClipRefusals, ::testing::ValuesIn(limited_models()), model_name);
INSTANTIATE_TEST_SUITE_P(BatchedModels, LongClipBatches, ::testing::ValuesIn(batched_models()), model_name);

}  // namespace
