// The public records: layouts, initialisers, status texts, and how every
// record is read or filled at an older (shorter) and a newer (longer)
// struct_size than the engine's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "auralis.h"
#include "fake_architecture.h"

namespace {

// ---- Layouts ------------------------------------------------------------

#define EXPECT_FIELD(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

// These checks run at compile time, so a moved, resized or reordered field stops the build instead
// of failing a test. The fields checked start at 8 or later because the first eight bytes of a
// record hold struct_size. Older callers pass shorter records, so an existing offset must stay put
// and a new field must go at the end.
EXPECT_FIELD(auralis_model_params, backend, 8);
EXPECT_FIELD(auralis_model_params, device, 16);
EXPECT_FIELD(auralis_model_params, no_mmap, 24);
static_assert(sizeof(auralis_model_params) == 32);
// n_ctx takes bytes 16 to 19 and the record is rounded up to 24. That is why the SessionParams
// test below can use 20 as the smallest size that covers n_ctx.
EXPECT_FIELD(auralis_session_params, n_threads, 8);
EXPECT_FIELD(auralis_session_params, kv_type, 12);
EXPECT_FIELD(auralis_session_params, n_ctx, 16);
static_assert(sizeof(auralis_session_params) == 24);
// arch_option ends at byte 68, which is the shortest run record the RunParams test sees accepted.
// The fields from vocabulary on lie past that point, so a short record lacks them all.
EXPECT_FIELD(auralis_run_params, task, 8);
EXPECT_FIELD(auralis_run_params, timestamps, 12);
EXPECT_FIELD(auralis_run_params, pnc, 16);
EXPECT_FIELD(auralis_run_params, itn, 20);
EXPECT_FIELD(auralis_run_params, diarize, 24);
EXPECT_FIELD(auralis_run_params, language, 32);
EXPECT_FIELD(auralis_run_params, target_language, 40);
EXPECT_FIELD(auralis_run_params, include_special_tokens, 48);
EXPECT_FIELD(auralis_run_params, extension, 56);
EXPECT_FIELD(auralis_run_params, arch_option, 64);
EXPECT_FIELD(auralis_run_params, vocabulary, 72);
EXPECT_FIELD(auralis_run_params, n_vocabulary, 80);
EXPECT_FIELD(auralis_run_params, prompt, 88);
EXPECT_FIELD(auralis_run_params, prefix, 96);
static_assert(sizeof(auralis_run_params) == 104);
// The tag directly follows struct_size, so it can be read before anything else about the extension
// is known.
EXPECT_FIELD(auralis_whisper_run_ext, tag, 8);
EXPECT_FIELD(auralis_whisper_run_ext, initial_prompt, 16);
EXPECT_FIELD(auralis_whisper_run_ext, prompt_tokens, 24);
EXPECT_FIELD(auralis_whisper_run_ext, n_prompt_tokens, 32);
EXPECT_FIELD(auralis_whisper_run_ext, prompt_condition, 40);
EXPECT_FIELD(auralis_whisper_run_ext, condition_on_prev_tokens, 44);
EXPECT_FIELD(auralis_whisper_run_ext, max_context_tokens, 48);
EXPECT_FIELD(auralis_whisper_run_ext, temperature, 52);
EXPECT_FIELD(auralis_whisper_run_ext, temperature_increment, 56);
EXPECT_FIELD(auralis_whisper_run_ext, compression_ratio_threshold, 60);
EXPECT_FIELD(auralis_whisper_run_ext, logprob_threshold, 64);
EXPECT_FIELD(auralis_whisper_run_ext, no_speech_threshold, 68);
EXPECT_FIELD(auralis_whisper_run_ext, seed, 72);
EXPECT_FIELD(auralis_whisper_run_ext, max_initial_timestamp, 76);
static_assert(sizeof(auralis_whisper_run_ext) == 80);
// The flags from lang_detect to realtime sit one byte apart at 28 to 31. The shortest accepted
// record is 31 bytes, so it ends after streaming and leaves out realtime and all that follows.
EXPECT_FIELD(auralis_capabilities, sample_rate, 8);
EXPECT_FIELD(auralis_capabilities, n_languages, 12);
EXPECT_FIELD(auralis_capabilities, languages, 16);
EXPECT_FIELD(auralis_capabilities, timestamps, 24);
EXPECT_FIELD(auralis_capabilities, lang_detect, 28);
EXPECT_FIELD(auralis_capabilities, translate, 29);
EXPECT_FIELD(auralis_capabilities, streaming, 30);
EXPECT_FIELD(auralis_capabilities, realtime, 31);
EXPECT_FIELD(auralis_capabilities, max_audio_ms, 32);
EXPECT_FIELD(auralis_capabilities, n_target_languages, 40);
EXPECT_FIELD(auralis_capabilities, target_languages, 48);
static_assert(sizeof(auralis_capabilities) == 56);
// With load_ms at 8 and decode_ms at 20, there is room for exactly two four-byte fields between
// them, at 12 and 16. The record then ends at 24 without padding.
EXPECT_FIELD(auralis_timings, load_ms, 8);
EXPECT_FIELD(auralis_timings, decode_ms, 20);
static_assert(sizeof(auralis_timings) == 24);
EXPECT_FIELD(auralis_token_info, id, 8);
EXPECT_FIELD(auralis_token_info, confidence, 12);
EXPECT_FIELD(auralis_token_info, start_ms, 16);
EXPECT_FIELD(auralis_token_info, end_ms, 24);
EXPECT_FIELD(auralis_token_info, segment, 32);
EXPECT_FIELD(auralis_token_info, word, 36);
EXPECT_FIELD(auralis_token_info, text, 40);
static_assert(sizeof(auralis_token_info) == 48);
EXPECT_FIELD(auralis_word_info, start_ms, 8);
EXPECT_FIELD(auralis_word_info, segment, 24);
EXPECT_FIELD(auralis_word_info, first_token, 28);
EXPECT_FIELD(auralis_word_info, n_tokens, 32);
EXPECT_FIELD(auralis_word_info, text, 40);
static_assert(sizeof(auralis_word_info) == 48);
// text ends at byte 48 and speaker begins there, so a 48-byte segment record is complete except
// for the speaker.
EXPECT_FIELD(auralis_segment_info, first_word, 24);
EXPECT_FIELD(auralis_segment_info, n_words, 28);
EXPECT_FIELD(auralis_segment_info, first_token, 32);
EXPECT_FIELD(auralis_segment_info, n_tokens, 36);
EXPECT_FIELD(auralis_segment_info, text, 40);
EXPECT_FIELD(auralis_segment_info, speaker, 48);
static_assert(sizeof(auralis_segment_info) == 56);
EXPECT_FIELD(auralis_speaker_turn_info, speaker, 24);
EXPECT_FIELD(auralis_speaker_turn_info, confidence, 28);
static_assert(sizeof(auralis_speaker_turn_info) == 32);
EXPECT_FIELD(auralis_stream_progress, updated, 8);
EXPECT_FIELD(auralis_stream_progress, revision, 12);
EXPECT_FIELD(auralis_stream_progress, audio_received_ms, 16);
EXPECT_FIELD(auralis_stream_progress, audio_decoded_ms, 24);
EXPECT_FIELD(auralis_stream_progress, lag_ms, 32);
static_assert(sizeof(auralis_stream_progress) == 40);
// On a little-endian machine this value lies in memory as the bytes 57 48 52 4E, the letters WHRN
// that WhisperExtensionDefaults compares.
static_assert(AURALIS_TAG_WHRN == 0x4E524857u);

// ---- Initialisers -------------------------------------------------------

template <class T>
std::vector<unsigned char> initialised_bytes(void (*init)(T*)) {
    // The buffer is filled with 0xAB and is eight bytes longer than the record. A byte the
    // initialiser forgets keeps the pattern, and a write past the end destroys it.
    std::vector<unsigned char> bytes(sizeof(T) + 8, 0xAB);
    init(reinterpret_cast<T*>(bytes.data()));
    return bytes;
}

// Checks an initialiser byte by byte in three ranges: the first eight bytes must hold sizeof(T),
// the rest of the record must be zero, and the eight guard bytes must still be 0xAB. Working on
// raw bytes also covers fields this test does not name.
template <class T>
void expect_zero_except_size(void (*init)(T*), const char* name) {
    const std::vector<unsigned char> bytes = initialised_bytes(init);
    uint64_t size = 0;
    std::memcpy(&size, bytes.data(), 8);
    EXPECT_EQ(size, sizeof(T)) << name;
    // Padding is checked too, so an initialiser that assigns the fields one by one without
    // clearing the whole record would fail here.
    for (size_t i = 8; i < sizeof(T); ++i) EXPECT_EQ(bytes[i], 0) << name << " byte " << i;
    for (size_t i = sizeof(T); i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xAB) << name << " wrote past its size";
}

// The run parameters and the whisper extension are absent because some of their defaults are not
// zero; each has its own test below. A record added here must have an all-zero default apart from
// its size.
TEST(RecordInitialisers, ZeroEverythingButTheSize) {
    expect_zero_except_size(&auralis_model_params_init, "model_params");
    expect_zero_except_size(&auralis_session_params_init, "session_params");
    expect_zero_except_size(&auralis_capabilities_init, "capabilities");
    expect_zero_except_size(&auralis_timings_init, "timings");
    expect_zero_except_size(&auralis_token_info_init, "token_info");
    expect_zero_except_size(&auralis_word_info_init, "word_info");
    expect_zero_except_size(&auralis_segment_info_init, "segment_info");
    expect_zero_except_size(&auralis_speaker_turn_info_init, "speaker_turn_info");
}

// Covers the run record by field, since arch_option starts at -1 and so the all-zero check cannot
// be used.
TEST(RecordInitialisers, RunParamsDefaults) {
    const std::vector<unsigned char> bytes = initialised_bytes(&auralis_run_params_init);
    auralis_run_params params;
    // The bytes are copied into a real record so that the fields can be read by name, while the
    // buffer keeps the guard bytes for the last check.
    std::memcpy(&params, bytes.data(), sizeof params);
    EXPECT_EQ(params.struct_size, 104u);
    EXPECT_EQ(params.timestamps, AURALIS_TIMESTAMPS_AUTO);
    EXPECT_EQ(params.arch_option, -1);
    EXPECT_EQ(params.task, 0);
    EXPECT_EQ(params.language, nullptr);
    EXPECT_EQ(params.vocabulary, nullptr);
    EXPECT_EQ(params.prefix, nullptr);
    // Byte 104 is the first one after the record, so this catches an initialiser that writes too
    // far.
    EXPECT_EQ(bytes[104], 0xAB);
}

TEST(RecordInitialisers, WhisperExtensionDefaults) {
    const std::vector<unsigned char> bytes = initialised_bytes(&auralis_whisper_run_ext_init);
    auralis_whisper_run_ext ext;
    std::memcpy(&ext, bytes.data(), sizeof ext);
    EXPECT_EQ(ext.struct_size, 80u);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WHRN", 4), 0);
    // Bytes 12 to 47 run from the end of the tag to the start of max_context_tokens at 48. They
    // take in the prompt fields, condition_on_prev_tokens and the gaps between them, all of which
    // must be zero.
    for (size_t i = 12; i < 48; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(ext.max_context_tokens, 223);
    EXPECT_EQ(ext.temperature, 0.0f);
    EXPECT_FLOAT_EQ(ext.temperature_increment, 0.2f);
    EXPECT_FLOAT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_EQ(ext.seed, 0u);
    EXPECT_FLOAT_EQ(ext.max_initial_timestamp, 1.0f);
}

// There is nothing to compare here: the test passes when every call returns without crashing.
TEST(RecordInitialisers, NullIsIgnored) {
    auralis_model_params_init(nullptr);
    auralis_session_params_init(nullptr);
    auralis_run_params_init(nullptr);
    auralis_whisper_run_ext_init(nullptr);
    auralis_capabilities_init(nullptr);
    auralis_timings_init(nullptr);
    auralis_token_info_init(nullptr);
    auralis_word_info_init(nullptr);
    auralis_segment_info_init(nullptr);
    auralis_speaker_turn_info_init(nullptr);
}

// ---- Status texts and version --------------------------------------------

TEST(StatusStrings, EveryStatusHasItsText) {
    // The status is a plain integer so that the table can also hold values outside the enum. The
    // codes 0 to 21 have texts of their own; -1 and 22 are the nearest values on either side, and
    // the two int32 limits would expose a table lookup without a range check.
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "not implemented"},
        {3, "file not found"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {6, "unsupported variant"},
        {7, "out of memory"},
        {8, "backend error"},
        {9, "sample rate mismatch"},
        {10, "unsupported language"},
        {11, "unsupported task"},
        {12, "unsupported timestamp granularity"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {16, "model does not support runtime ITN control (reserved; not currently returned)"},
        {17, "input audio too long for model context"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "output repetition: decode stopped when the output began repeating itself"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {-1, "unknown status"},
        {22, "unknown status"},
        {INT32_MIN, "unknown status"},
        {INT32_MAX, "unknown status"},
    };
    // The number is printed on failure, because several rows share the text "unknown status" and
    // the text alone would not tell them apart.
    for (const auto& c : cases) {
        EXPECT_STREQ(auralis_status_string(static_cast<auralis_status>(c.status)), c.text) << c.status;
    }
}

// The literal is fixed here, so a change of the version string needs a change of this line as
// well.
TEST(StatusStrings, Version) { EXPECT_STREQ(auralis_version(), "0.4.1"); }

// ---- Records the engine reads, at other sizes ----------------------------

class ReadRecordSizes : public fake::FakeArchTest {};

// Loads the same file with records that claim different sizes. The shortest accepted size is 24,
// where device ends: 23 cuts into that pointer and is refused, while 24 is accepted although
// no_mmap, at offset 24, is not part of it.
TEST_F(ReadRecordSizes, ModelParams) {
    const std::string file = write_model("m.gguf");
    struct Case {
        uint64_t size;
        auralis_status status;
        bool no_mmap;
    };
    // The caller asks for no mmap with the byte 2; it reaches the hook only
    // when the caller's record covers it, and then as true.
    for (const Case c :
         {Case{16, AURALIS_STATUS_BAD_STRUCT_SIZE, false}, Case{23, AURALIS_STATUS_BAD_STRUCT_SIZE, false},
          Case{24, AURALIS_STATUS_OK, false}, Case{32, AURALIS_STATUS_OK, true}, Case{200, AURALIS_STATUS_OK, true}}) {
        // The buffer is as long as the largest size claimed, so the 200-byte case describes memory
        // that really exists. Its bytes after the known record are zero.
        std::vector<unsigned char> memory(200, 0);
        auralis_model_params params;
        auralis_model_params_init(&params);
        // Only the claimed size changes. The full record is copied below in every case, so a
        // shorter claim leaves real data just past its end, and reading that data would show.
        params.struct_size = c.size;
        params.backend = AURALIS_BACKEND_CPU;
        std::memcpy(memory.data(), &params, sizeof params);
        // This goes into the raw bytes after the copy, since assigning 2 to a bool would store 1
        // and the conversion would go untested.
        memory[24] = 2;
        // Cleared for each case, so that values the hook recorded in an earlier pass cannot
        // satisfy the checks of this one.
        fake::behaviour().model_params = {};
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(file.c_str(), reinterpret_cast<auralis_model_params*>(memory.data()), &model),
                  c.status)
            << c.size;
        if (c.status != AURALIS_STATUS_OK) {
            // A refused load must leave the output pointer null, so there is nothing to free
            // before the next case.
            EXPECT_EQ(model, nullptr);
            continue;
        }
        const auralis_model_params& seen = fake::behaviour().model_params;
        EXPECT_EQ(seen.backend, AURALIS_BACKEND_CPU) << c.size;
        EXPECT_EQ(seen.no_mmap, c.no_mmap) << c.size;
        // The 200-byte caller must not pass its own size on: the hook is given a record of at most
        // 32 bytes, and a larger struct_size would promise fields that are not there.
        EXPECT_LE(seen.struct_size, sizeof(auralis_model_params)) << c.size;
        auralis_model_free(model);
    }
}

// Tries each size with a bad and a good n_ctx. A size of 16 ends just before n_ctx, so even -5 is
// accepted there and the hook sees 0; from 20 on the field is covered, so -5 is refused and 77
// arrives.
TEST_F(ReadRecordSizes, SessionParams) {
    auralis_model* model = load_ok(write_model("m.gguf"));
    ASSERT_NE(model, nullptr);
    struct Case {
        uint64_t size;
        auralis_status status;
        int32_t n_ctx_seen;
    };
    // The memory after n_threads and kv_type holds n_ctx -5 (refused) or 77.
    for (int32_t n_ctx : {-5, 77}) {
        // Size 15 cuts off the last byte of kv_type and 8 holds nothing but the size itself, so
        // both are refused whatever n_ctx is.
        for (const Case c : {Case{8, AURALIS_STATUS_BAD_STRUCT_SIZE, 0}, Case{15, AURALIS_STATUS_BAD_STRUCT_SIZE, 0},
                             Case{16, AURALIS_STATUS_OK, 0},
                             Case{20, n_ctx < 0 ? AURALIS_STATUS_INVALID_ARGUMENT : AURALIS_STATUS_OK, n_ctx},
                             Case{24, n_ctx < 0 ? AURALIS_STATUS_INVALID_ARGUMENT : AURALIS_STATUS_OK, n_ctx},
                             Case{200, n_ctx < 0 ? AURALIS_STATUS_INVALID_ARGUMENT : AURALIS_STATUS_OK, n_ctx}}) {
            std::vector<unsigned char> memory(200, 0);
            auralis_session_params params;
            auralis_session_params_init(&params);
            params.struct_size = c.size;
            params.n_threads = 3;
            params.n_ctx = n_ctx;
            std::memcpy(memory.data(), &params, sizeof params);
            auralis_session* session = nullptr;
            EXPECT_EQ(auralis_session_init(model, reinterpret_cast<auralis_session_params*>(memory.data()), &session),
                      c.status)
                << "size " << c.size << " n_ctx " << n_ctx;
            if (c.status != AURALIS_STATUS_OK) {
                EXPECT_EQ(session, nullptr);
                continue;
            }
            const auralis_session_params& seen = fake::behaviour().session_params;
            EXPECT_EQ(seen.n_threads, 3);
            // For size 16 this expects 0 although the memory holds 77 or -5, which shows that the
            // missing field got its default and was not read from beyond the record.
            EXPECT_EQ(seen.n_ctx, c.n_ctx_seen) << "size " << c.size;
            EXPECT_LE(seen.struct_size, sizeof(auralis_session_params));
            auralis_session_free(session);
        }
    }
    // One model serves all the cases, so it is freed only after the last session made from it is
    // gone.
    auralis_model_free(model);
}

TEST_F(ReadRecordSizes, RunParams) {
    // The model file declares the features for vocabulary, prompt and prefix, the three text
    // inputs that the run below fills in.
    auralis_model* model = load_ok(write_model("m.gguf", "fake_asr", [](fixture::GgufBuilder& b) {
        b.set_u32(fake::kFeaturesKey,
                  static_cast<uint32_t>(AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_CONTEXT_PROMPT |
                                        AURALIS_FEATURE_TRANSCRIPT_PREFIX));
    }));
    ASSERT_NE(model, nullptr);
    auralis_session* session = nullptr;
    // Null parameters are accepted here and the session is made with defaults.
    ASSERT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
    const char* terms[] = {"alpha"};
    struct Case {
        uint64_t size;
        auralis_status status;
        bool sees_text_fields;
    };
    // arch_option occupies bytes 64 to 67: 60 stops before it, 67 lacks its last byte and 68 just
    // completes it. Only 104 and 200 reach the text fields that start at 72.
    for (const Case c :
         {Case{60, AURALIS_STATUS_BAD_STRUCT_SIZE, false}, Case{67, AURALIS_STATUS_BAD_STRUCT_SIZE, false},
          Case{68, AURALIS_STATUS_OK, false}, Case{104, AURALIS_STATUS_OK, true}, Case{200, AURALIS_STATUS_OK, true}}) {
        // The filler is 0xFF and not zero, so in the 200-byte case the bytes after 104 are junk
        // that the engine must ignore.
        std::vector<unsigned char> memory(200, 0xFF);
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.struct_size = c.size;
        params.language = "en";
        params.vocabulary = terms;
        params.n_vocabulary = 1;
        params.prompt = "context";
        params.prefix = "so";
        // All 104 bytes are copied even when the claim is 68, so valid vocabulary, prompt and
        // prefix pointers lie right behind the short record.
        std::memcpy(memory.data(), &params, sizeof params);
        // Emptied before each run so that the checks below see only what this run handed to the
        // hook.
        fake::behaviour().run_params = {};
        const float pcm[4] = {0.0f, 0.1f, -0.1f, 0.0f};
        EXPECT_EQ(auralis_run(session, pcm, 4, reinterpret_cast<auralis_run_params*>(memory.data())), c.status)
            << c.size;
        if (c.status != AURALIS_STATUS_OK) continue;
        const auralis_run_params& seen = fake::behaviour().run_params;
        EXPECT_STREQ(seen.language, "en");
        EXPECT_EQ(seen.timestamps, AURALIS_TIMESTAMPS_AUTO);
        EXPECT_EQ(seen.arch_option, -1);
        if (c.sees_text_fields) {
            EXPECT_EQ(seen.n_vocabulary, 1) << c.size;
            EXPECT_STREQ(seen.prompt, "context");
            EXPECT_STREQ(seen.prefix, "so");
        } else {
            // The caller did set these fields, but beyond the 68 bytes it claimed. Zero and null
            // here prove that they were treated as not given.
            EXPECT_EQ(seen.n_vocabulary, 0) << c.size;
            EXPECT_EQ(seen.vocabulary, nullptr);
            EXPECT_EQ(seen.prompt, nullptr);
            EXPECT_EQ(seen.prefix, nullptr);
        }
    }
    auralis_session_free(session);
    auralis_model_free(model);
}

// ---- Records the engine fills, at other sizes ----------------------------

// Runs the fake once so that the session holds one of every result item.
class FilledRecordSizes : public fake::FakeArchTest {
protected:
    // Gives the model known languages, one translation target and streaming, which the
    // Capabilities test reads back. The run must come last, since the result getters need a
    // session that already holds results.
    void SetUp() override {
        model_ = load_ok(write_model("m.gguf", "fake_asr", [](fixture::GgufBuilder& b) {
            b.set_arr_str("general.languages", {"en", "de"});
            b.set_arr_str("stt.translation.target_languages", {"fr"});
            b.set_bool("stt.capability.streaming", true);
        }));
        ASSERT_NE(model_, nullptr);
        ASSERT_EQ(auralis_session_init(model_, nullptr, &session_), AURALIS_STATUS_OK);
        const float pcm[2] = {0.0f, 0.0f};
        ASSERT_EQ(auralis_run(session_, pcm, 2, nullptr), AURALIS_STATUS_OK);
    }
    void TearDown() override {
        // The session goes first because it was made from the model. GoogleTest calls TearDown
        // even when an ASSERT ended SetUp early, so either pointer may still be null here.
        auralis_session_free(session_);
        auralis_model_free(model_);
    }

    // Caller memory: a record of `size` bytes followed by a guard pattern.
    static std::vector<unsigned char> caller_memory(uint64_t size) {
        // The largest size used is 200, so at least 56 guard bytes follow every record. The bytes
        // inside the record also start as 0xCD, which makes fields that were left alone visible.
        std::vector<unsigned char> memory(256, 0xCD);
        std::memcpy(memory.data(), &size, sizeof size);
        return memory;
    }
    // Checks from the offset to the end of the buffer and stops at the first changed byte. The
    // ASSERT leaves only this helper, so the calling test carries on with its next step.
    static void expect_untouched_from(const std::vector<unsigned char>& memory, size_t from, const char* what) {
        for (size_t i = from; i < memory.size(); ++i) {
            ASSERT_EQ(memory[i], 0xCD) << what << ": byte " << i << " was written";
        }
    }

    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST_F(FilledRecordSizes, Capabilities) {
    // streaming is the byte at offset 30, so 30 just misses it and 31 just includes it. 56 is the
    // engine's own size and 200 stands for a caller with a newer, longer record.
    for (const uint64_t size : {30ull, 31ull, 56ull, 200ull}) {
        std::vector<unsigned char> memory = caller_memory(size);
        auto* caps = reinterpret_cast<auralis_capabilities*>(memory.data());
        const auralis_status status = auralis_model_get_capabilities(model_, caps);
        if (size < 31) {
            EXPECT_EQ(status, AURALIS_STATUS_BAD_STRUCT_SIZE);
            // The check starts at 8 because the first eight bytes hold the size the caller wrote.
            // A refusal must not change anything after them.
            expect_untouched_from(memory, 8, "refused capabilities");
            continue;
        }
        ASSERT_EQ(status, AURALIS_STATUS_OK) << size;
        // The caller's size is kept, not replaced by the engine's 56, so the same record can be
        // passed again.
        EXPECT_EQ(caps->struct_size, size);
        EXPECT_EQ(caps->sample_rate, 16000);
        ASSERT_EQ(caps->n_languages, 2);
        EXPECT_STREQ(caps->languages[1], "de");
        EXPECT_EQ(caps->timestamps, AURALIS_TIMESTAMPS_TOKEN);
        EXPECT_TRUE(caps->streaming);
        // Nothing from realtime on may be written for this caller, as those bytes would belong to
        // whatever follows its record.
        if (size == 31) {
            expect_untouched_from(memory, 31, "31-byte capabilities");
        } else {
            EXPECT_EQ(caps->n_target_languages, 1);
            EXPECT_STREQ(caps->target_languages[0], "fr");
            // With size 200, bytes 56 to 199 belong to the record but are unknown to the engine,
            // so they too must keep their old content.
            expect_untouched_from(memory, 56, "capabilities");
        }
    }
}

TEST_F(FilledRecordSizes, Segment) {
    // The text pointer fills bytes 40 to 47, so 40 is refused and 48 is the shortest size that
    // works. The speaker is filled only from 56 on.
    for (const uint64_t size : {40ull, 48ull, 56ull, 200ull}) {
        std::vector<unsigned char> memory = caller_memory(size);
        auto* info = reinterpret_cast<auralis_segment_info*>(memory.data());
        const auralis_status status = auralis_result_get_segment(session_, 0, info);
        if (size < 48) {
            EXPECT_EQ(status, AURALIS_STATUS_BAD_STRUCT_SIZE);
            continue;
        }
        ASSERT_EQ(status, AURALIS_STATUS_OK);
        EXPECT_EQ(info->struct_size, size);
        EXPECT_STREQ(info->text, "hello");
        EXPECT_EQ(info->start_ms, 10);
        EXPECT_EQ(info->n_words, 1);
        if (size == 48) {
            expect_untouched_from(memory, 48, "48-byte segment");
        } else {
            EXPECT_EQ(info->speaker, 2);
            expect_untouched_from(memory, 56, "segment");
        }
    }
}

// These four records have no shorter accepted form: one byte less than the full size is refused.
// They can therefore share one loop, with the getters brought to a common signature through void
// pointers.
TEST_F(FilledRecordSizes, TokenWordTurnTimings) {
    struct Case {
        const char* what;
        uint64_t full;
        auralis_status (*get)(const auralis_session*, void*);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    // Each one asks for item 0, except timings, which has no index.
    const Case cases[] = {
        {"token", 48,
         [](const auralis_session* s, void* r) {
             return auralis_result_get_token(s, 0, static_cast<auralis_token_info*>(r));
         }},
        {"word", 48,
         [](const auralis_session* s, void* r) {
             return auralis_result_get_word(s, 0, static_cast<auralis_word_info*>(r));
         }},
        {"speaker turn", 32,
         [](const auralis_session* s, void* r) {
             return auralis_result_get_speaker_turn(s, 0, static_cast<auralis_speaker_turn_info*>(r));
         }},
        {"timings", 24,
         [](const auralis_session* s, void* r) {
             return auralis_result_get_timings(s, static_cast<auralis_timings*>(r));
         }},
    };
    for (const Case& c : cases) {
        // For a token this gives 47, 48 and 200: refused, filled exactly, and filled up to byte 48
        // with the remaining bytes left alone.
        for (const uint64_t size : {c.full - 1, c.full, uint64_t{200}}) {
            std::vector<unsigned char> memory = caller_memory(size);
            const auralis_status status = c.get(session_, memory.data());
            if (size < c.full) {
                EXPECT_EQ(status, AURALIS_STATUS_BAD_STRUCT_SIZE) << c.what;
                expect_untouched_from(memory, 8, c.what);
                continue;
            }
            EXPECT_EQ(status, AURALIS_STATUS_OK) << c.what;
            uint64_t kept = 0;
            // The size is read through a copy because this loop does not know the record type
            // behind the bytes.
            std::memcpy(&kept, memory.data(), 8);
            EXPECT_EQ(kept, size) << c.what;
            expect_untouched_from(memory, c.full, c.what);
        }
    }
}

// Reads back the values of the single token, word and speaker turn left by the run in SetUp, plus
// its timings. The size tests above check mostly what is not written; this one checks that the
// right value lands in the right field.
TEST_F(FilledRecordSizes, ItemValues) {
    auralis_token_info token;
    // The initialiser must come before the getter: it sets struct_size, which the getter checks,
    // and a local record would otherwise hold an arbitrary size.
    auralis_token_info_init(&token);
    ASSERT_EQ(auralis_result_get_token(session_, 0, &token), AURALIS_STATUS_OK);
    EXPECT_EQ(token.id, 7);
    EXPECT_FLOAT_EQ(token.confidence, 0.5f);
    EXPECT_EQ(token.end_ms, 20);
    EXPECT_STREQ(token.text, "hello");
    auralis_word_info word;
    auralis_word_info_init(&word);
    ASSERT_EQ(auralis_result_get_word(session_, 0, &word), AURALIS_STATUS_OK);
    EXPECT_EQ(word.n_tokens, 1);
    EXPECT_STREQ(word.text, "hello");
    auralis_speaker_turn_info turn;
    auralis_speaker_turn_info_init(&turn);
    ASSERT_EQ(auralis_result_get_speaker_turn(session_, 0, &turn), AURALIS_STATUS_OK);
    EXPECT_EQ(turn.speaker, 2);
    EXPECT_FLOAT_EQ(turn.confidence, 0.75f);
    auralis_timings timings;
    auralis_timings_init(&timings);
    ASSERT_EQ(auralis_result_get_timings(session_, &timings), AURALIS_STATUS_OK);
    // The four timings all differ, so two swapped fields would be noticed.
    EXPECT_FLOAT_EQ(timings.load_ms, 1.5f);
    EXPECT_FLOAT_EQ(timings.frontend_ms, 1.0f);
    EXPECT_FLOAT_EQ(timings.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(timings.decode_ms, 4.0f);
}

}  // namespace
