// The batched run, reached through the architecture record: each clip's
// batch result equals a separate auralis_run of that clip, for every head
// kind, on clips that need padding and on clips that do not; batches that
// cannot be batched run clip by clip; and the refusals, the abort, the
// diarize warning and the prompt check of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "arch/parakeet/parakeet_model.h"
#include "arch/registry.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"

namespace {

using parakeet_fixture::Head;

// A tone under noise: clips of one seed and different lengths differ in
// every frame once normalised.
std::vector<float> speech_like(double seconds, uint32_t seed) {
    // The generator is seeded from the argument, so one pair of length and seed gives the same
    // samples on each call. A test can therefore compare runs of a clip it builds again in a loop.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // 16000 samples make a second, and the cast drops a fraction of a sample. 1.0 s gives 16000
    // samples and 0.001 s gives 16, which one test below uses as a clip too short to process.
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    // The seed moves the pitch as well as the noise: seed 1 gives 220 Hz and seed 17 gives 860 Hz.
    // Results swapped between two clips of a batch therefore have a chance to show, which
    // identical clips would hide.
    const double hz = 180.0 + 40.0 * seed;
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = 0.1f * float(std::sin(2.0 * M_PI * hz * double(i) / 16000)) + noise(rng);
    }
    return pcm;
}

// A model and one session on it, on the CPU with two threads.
struct Loaded {
    auralis_model* model = nullptr;
    auralis_session* session = nullptr;
    ~Loaded() {
        // The session goes before the model because it was created from that model and may still
        // refer to it.
        auralis_session_free(session);
        auralis_model_free(model);
    }
    // The cast is unchecked. It holds because load opens Parakeet fixture files here, so the
    // session behind the base pointer is a ParakeetSession; a session of another architecture must
    // not reach this.
    auralis::ParakeetSession& parakeet() { return *static_cast<auralis::ParakeetSession*>(session); }
};

// The result comes back through a parameter because the ASSERT macros need a function that returns
// void. A failure here leaves just this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well. Handles obtained before a failure are already
// in out, whose destructor releases them.
void load(const std::string& path, Loaded& out) {
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &out.model), AURALIS_STATUS_OK);
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(auralis_session_init(out.model, &sp, &out.session), AURALIS_STATUS_OK);
}

auralis_run_params run_params(const char* language = nullptr, int32_t diarize = AURALIS_TOGGLE_DEFAULT) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    // The pointer itself is stored, so the string must outlive the parameters. The tests pass
    // literals. Null stands for no language given.
    rp.language = language;
    rp.diarize = diarize;
    return rp;
}

// The batch hook of the record the registry holds for "parakeet".
auralis_status run_batch(auralis_session* session, const std::vector<const float*>& clips,
                         const std::vector<int32_t>& counts, const auralis_run_params* rp) {
    // EXPECT is used since ASSERT would return without a value, which a function that returns a
    // status cannot do.
    const auralis::arch_ops* ops = auralis::find_builtin_arch("parakeet");
    EXPECT_NE(ops, nullptr);
    // The number of clips comes from the pointer list alone, so counts needs an entry for each
    // pointer, null ones included.
    return ops->run_batch(session, clips.data(), counts.data(), int32_t(clips.size()), rp);
}

// A batch of whole clips; a clip of count 0 stays in the batch as given.
auralis_status run_batch(auralis_session* session, const std::vector<std::vector<float>>& pcm,
                         const auralis_run_params& rp) {
    // These pointers borrow the storage of pcm, so the clips must not be resized or destroyed
    // while the batch runs. Pointers and counts are pushed in step and share an index.
    std::vector<const float*> clips;
    std::vector<int32_t> counts;
    for (const std::vector<float>& clip : pcm) {
        clips.push_back(clip.data());
        counts.push_back(int32_t(clip.size()));
    }
    return run_batch(session, clips, counts, &rp);
}

// One clip through the public API, its result as a batch record.
auralis_batch_result single_run(auralis_session* session, const std::vector<float>& pcm, const auralis_run_params& rp) {
    const auralis_status status = auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp);
    // The run leaves its result in the session and returns the status separately. The snapshot
    // joins the two into the record type a batch stores, so one comparison serves both roads.
    return auralis::snapshot_result(*session, status);
}

// Ids, texts and times must be equal, since they come from discrete choices that small rounding
// should not change. The ASSERT on each list size guards the indexing below it: lists of different
// length end the comparison at that point.
void expect_same_result(const auralis_batch_result& batch, const auralis_batch_result& single) {
    EXPECT_EQ(batch.status, single.status);
    EXPECT_EQ(batch.valid, single.valid);
    EXPECT_EQ(batch.text, single.text);
    EXPECT_EQ(batch.raw_text, single.raw_text);
    EXPECT_EQ(batch.timestamps, single.timestamps);
    ASSERT_EQ(batch.tokens.size(), single.tokens.size());
    for (size_t i = 0; i < batch.tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i));
        EXPECT_EQ(batch.tokens[i].id, single.tokens[i].id);
        EXPECT_EQ(batch.tokens[i].start_ms, single.tokens[i].start_ms);
        EXPECT_EQ(batch.tokens[i].end_ms, single.tokens[i].end_ms);
        EXPECT_EQ(batch.tokens[i].word, single.tokens[i].word);
        // Confidence is computed from the logits, so the rounding of batched products reaches it
        // directly. It gets a tolerance where the other token fields get none.
        EXPECT_NEAR(batch.tokens[i].confidence, single.tokens[i].confidence, 1e-3);
    }
    ASSERT_EQ(batch.words.size(), single.words.size());
    for (size_t i = 0; i < batch.words.size(); ++i) {
        EXPECT_EQ(batch.words[i].text, single.words[i].text) << i;
        EXPECT_EQ(batch.words[i].start_ms, single.words[i].start_ms) << i;
        EXPECT_EQ(batch.words[i].end_ms, single.words[i].end_ms) << i;
    }
    ASSERT_EQ(batch.segments.size(), single.segments.size());
    for (size_t i = 0; i < batch.segments.size(); ++i) {
        EXPECT_EQ(batch.segments[i].start_ms, single.segments[i].start_ms) << i;
        EXPECT_EQ(batch.segments[i].end_ms, single.segments[i].end_ms) << i;
    }
    // This looks at the batch alone: a batched clip carries no speaker turns, even when diarize
    // was on for the batch.
    EXPECT_TRUE(batch.speaker_turns.empty());
}

// Each batch result against a separate run of its clip (present clips only).
void expect_batch_matches_single_runs(Loaded& m, const std::vector<auralis_batch_result>& results,
                                      const std::vector<std::vector<float>>& pcm, const auralis_run_params& rp) {
    // Results are matched to clips by position, so a refused clip must still hold its place in the
    // list. Otherwise the clips after it would be compared with the wrong run.
    ASSERT_EQ(results.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        SCOPED_TRACE("clip " + std::to_string(i));
        // A test that expects one clip to be refused clears that clip after the batch, which takes
        // it out of the comparison without shifting the others.
        if (pcm[i].empty()) continue;
        // The single runs use the session that ran the batch. Callers therefore pass a copy of the
        // batch results, taken before this point.
        expect_same_result(results[i], single_run(m.session, pcm[i], rp));
    }
}

// The largest difference between the first clip's encoder rows in a batch
// and the rows of a separate run of that clip (the rows it decodes).
double first_clip_row_difference(Loaded& m, const std::vector<float>& batch_rows, const std::vector<float>& pcm) {
    // This run replaces the session's encoder output, so batch_rows has to be a copy made earlier.
    // Its graph replaces the batch graph too, which is why the mask checks come before this call.
    EXPECT_EQ(single_run(m.session, pcm, run_params()).status, AURALIS_STATUS_OK);
    const std::vector<float>& own_rows = m.parakeet().encoder_output;
    // The first clip's rows stand at the front of the batch rows, so its own run is compared with
    // a prefix. For a 1 s clip beside a 3 s clip that prefix is 13 rows of the first clip's 38;
    // the 25 padded rows after it are not compared.
    EXPECT_LE(own_rows.size(), batch_rows.size());
    double worst = 0.0;
    // The smaller size bounds the loop because the EXPECT above does not stop the function when
    // the sizes are wrong.
    for (size_t i = 0; i < std::min(own_rows.size(), batch_rows.size()); ++i) {
        worst = std::max(worst, double(std::fabs(batch_rows[i] - own_rows[i])));
    }
    return worst;
}

bool graph_has(const auralis::ParakeetSession& s, const char* name) {
    // This searches the graph context left by the latest run, by tensor name. It tells about a
    // batch just when asked before another run on the session; without a context the answer is
    // false.
    return s.compute_ctx != nullptr && ggml_get_tensor(s.compute_ctx, name) != nullptr;
}

class ParakeetBatch : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_batch"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const parakeet_fixture::ParakeetFile& f) {
        // The counter gives each file its own name, m0.gguf, then m1.gguf, so a test can write
        // several models and keep the earlier ones for later loads.
        const std::string path = folder_ + "/m" + std::to_string(files_++) + ".gguf";
        f.write(path);
        return path;
    }
    std::string write_random(Head head) {
        parakeet_fixture::Options o;
        o.head = head;
        return write(parakeet_fixture::make_parakeet_file(o));
    }
    std::string folder_;
    int files_ = 0;
};

TEST_F(ParakeetBatch, ClipsOfDifferentLengthsMatchSingleRunsForEveryHead) {
    // 1 s gives 13 encoder frames, 3 s 38: the short clip is padded and
    // masked. Its valid encoder rows (O(1) after the final layer norm) must
    // match its own run's within 1e-5: only the rounding of the batched
    // products may differ, while a leak of padding into its frames would
    // show in every row.
    const std::vector<std::vector<float>> pcm{speech_like(1.0, 1), speech_like(3.0, 2)};
    for (Head head : {Head::kTdt, Head::kRnnt, Head::kCtc}) {
        SCOPED_TRACE("head " + std::to_string(int(head)));
        Loaded m;
        ASSERT_NO_FATAL_FAILURE(load(write_random(head), m));
        const auralis_run_params rp = run_params();
        ASSERT_EQ(run_batch(m.session, pcm, rp), AURALIS_STATUS_OK);
        // Both masks must be in the graph because the lengths differ. These checks stand before
        // the single runs, which build graphs of their own.
        EXPECT_TRUE(graph_has(m.parakeet(), "attn.pad_mask.in"));
        EXPECT_TRUE(graph_has(m.parakeet(), "conv.pad_mask.batch.in"));
        // Results and encoder rows are copied here because the single runs below work on the same
        // session and overwrite its output.
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        const std::vector<float> batch_rows = m.parakeet().encoder_output;
        for (const auralis_batch_result& r : results) {
            EXPECT_EQ(r.status, AURALIS_STATUS_OK);
            EXPECT_FALSE(r.tokens.empty());
        }
        // An encoder frame lasts 80 ms, so the last token of the 1 s clip may end at 1040 ms at
        // the latest. The padded batch reaches 38 * 80 = 3040 ms, so a token decoded from padding
        // would pass the bound.
        EXPECT_LE(results[0].tokens.back().end_ms, 13 * 80);  // its own frames only

        expect_batch_matches_single_runs(m, results, pcm, rp);

        const size_t d = size_t(static_cast<const auralis::ParakeetModel*>(m.model)->hparams.d_model);
        // Both clips take the length of the longer one: 2 clips of 38 rows with d values a row,
        // padding included.
        ASSERT_EQ(batch_rows.size(), 2 * 38 * d);
        EXPECT_LT(first_clip_row_difference(m, batch_rows, pcm[0]), 1e-5);
        // The helper above has just run the short clip alone, so the session now holds its 13
        // unpadded rows. Moved before that call, this line would look at other rows.
        EXPECT_EQ(m.parakeet().encoder_output.size(), 13 * d);
    }
}

TEST_F(ParakeetBatch, MasksFollowTheClipsAndTheAttentionForm) {
    // Each batch against single runs, the short clip's encoder rows too
    // (within 1e-5, as above); which masks the batch graph took.
    // Limited attention of 4 + 4 frames works in chunks of 16 over the 38
    // frames of 3 s (one mask block per clip) but banded over a lone 1 s
    // clip; chunked_limited with contexts 4 and 1 chunks beyond 72 frames.
    struct Case {
        const char* name;
        double short_seconds, long_seconds;
        // Null in length_masking or style leaves the fixture file as it is. The numbers left and
        // right are written just when a style is given.
        const char* length_masking;
        const char* style;
        int32_t left, right;
        // These are the expected graph inputs. In the chunked cases the chunked mask is expected
        // in place of the plain attention padding mask, while the convolution mask is still needed
        // for the short clip.
        bool attention_padding, convolution_padding, chunked_mask;
    };
    const Case cases[] = {
        {"equal lengths", 1.0, 1.0, nullptr, nullptr, 0, 0, false, false, false},
        {"equal lengths under length masking", 0.96, 0.96, "kestrel", nullptr, 0, 0, true, true, false},
        {"limited attention in chunks", 1.0, 3.0, nullptr, "regular", 4, 4, false, true, true},
        {"chunked_limited in chunks", 1.0, 7.0, nullptr, "chunked_limited", 4, 1, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const parakeet_fixture::Options o;
        parakeet_fixture::ParakeetFile f = parakeet_fixture::make_parakeet_file(o);
        // The keys are changed before the file is written, since the model takes its settings from
        // the file at load. The value is wrapped in std::string so that text is stored and not a
        // pointer.
        if (c.length_masking != nullptr) f.keys["stt.parakeet.encoder.length_masking"] = std::string(c.length_masking);
        if (c.style != nullptr) {
            f.keys["stt.parakeet.encoder.att_context_style"] = std::string(c.style);
            f.keys["stt.parakeet.encoder.att_context_left"] = c.left;
            f.keys["stt.parakeet.encoder.att_context_right"] = c.right;
        }
        if (c.style != nullptr && std::string(c.style) == "chunked_limited") {
            // The causal subsampling keeps n / 2 + 1 mel bands a stage.
            int64_t bands = o.mels;
            for (int stage = 0; stage < 3; ++stage) bands = bands / 2 + 1;
            // The first dimension is the input width of the projection, so it must follow the band
            // count or the weight would not fit the features. As an example of the halving, 80
            // bands would become 41, 21 and 11 over the three stages, and the width 11 times the
            // channels.
            f.tensor("enc.pre_encode.out.weight")->shape[0] = bands * o.channels;
        }
        Loaded m;
        ASSERT_NO_FATAL_FAILURE(load(write(f), m));
        const std::vector<std::vector<float>> pcm{speech_like(c.short_seconds, 3), speech_like(c.long_seconds, 4)};
        const auralis_run_params rp = run_params();
        ASSERT_EQ(run_batch(m.session, pcm, rp), AURALIS_STATUS_OK);
        // Equality with the flag checks absence as well as presence: a mask that appears where
        // none is expected fails too. The second case has equal lengths and still expects masks,
        // so length alone does not decide.
        EXPECT_EQ(graph_has(m.parakeet(), "attn.pad_mask.in"), c.attention_padding);
        EXPECT_EQ(graph_has(m.parakeet(), "conv.pad_mask.batch.in"), c.convolution_padding);
        EXPECT_EQ(graph_has(m.parakeet(), "pre_encode.valid_mask.s1"), c.convolution_padding);
        EXPECT_EQ(graph_has(m.parakeet(), "attn.chunked_mask.in"), c.chunked_mask);
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        const std::vector<float> batch_rows = m.parakeet().encoder_output;
        expect_batch_matches_single_runs(m, results, pcm, rp);
        EXPECT_LT(first_clip_row_difference(m, batch_rows, pcm[0]), 1e-5);
    }
}

TEST_F(ParakeetBatch, BatchesThatCannotBeBatchedRunClipByClip) {
    // The middle clip is made unusable in one of three ways, while its neighbours stay good and
    // must keep their own results.
    enum class Gap { kNullClip, kZeroCount, kUnframable };
    struct Case {
        const char* name;
        Gap gap;
    };
    const Case cases[] = {
        {"a null clip", Gap::kNullClip},
        {"a clip of no samples", Gap::kZeroCount},
        {"a clip too short for the front end", Gap::kUnframable},
    };
    Loaded m;
    ASSERT_NO_FATAL_FAILURE(load(write_random(Head::kTdt), m));
    const auralis_run_params rp = run_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clips are rebuilt for each case because the loop clears the middle one at its end.
        // Its 16 samples already make the unframable case, so that case changes nothing further.
        std::vector<std::vector<float>> pcm{speech_like(1.0, 5), speech_like(0.001, 6), speech_like(2.0, 7)};
        std::vector<const float*> clips{pcm[0].data(), pcm[1].data(), pcm[2].data()};
        std::vector<int32_t> counts{int32_t(pcm[0].size()), int32_t(pcm[1].size()), int32_t(pcm[2].size())};
        // Each change touches one half of the pair: the null clip keeps its count of 16, and the
        // zero count keeps a valid pointer. Either one alone must be enough to refuse the clip.
        if (c.gap == Gap::kNullClip) clips[1] = nullptr;
        if (c.gap == Gap::kZeroCount) counts[1] = 0;
        // The call as a whole succeeds although one clip is refused. The refusal shows in that
        // clip's own record, which stays in the middle of the three.
        ASSERT_EQ(run_batch(m.session, clips, counts, &rp), AURALIS_STATUS_OK);
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(results[1].valid);
        EXPECT_TRUE(results[1].text.empty());
        EXPECT_TRUE(results[1].tokens.empty());
        pcm[1].clear();  // not compared
        expect_batch_matches_single_runs(m, results, pcm, rp);
    }
}

TEST_F(ParakeetBatch, BadArgumentsStoreNothing) {
    Loaded m;
    ASSERT_NO_FATAL_FAILURE(load(write_random(Head::kCtc), m));
    const std::vector<float> pcm = speech_like(1.0, 8);
    const std::vector<const float*> clips{pcm.data(), pcm.data()};
    const std::vector<int32_t> counts{int32_t(pcm.size()), int32_t(pcm.size())};
    const auralis::arch_ops* ops = auralis::find_builtin_arch("parakeet");
    // A valid batch comes first, so that there are results and a text that a refused call could
    // damage. It also shows that null run parameters are accepted.
    ASSERT_EQ(ops->run_batch(m.session, clips.data(), counts.data(), 2, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    const std::string text = m.session->text;
    auralis::ParakeetSession without_model;
    struct Case {
        const char* name;
        auralis_session* session;
        const float* const* clips;
        const int32_t* counts;
        int32_t n;
    };
    // Each row spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument.
    const Case cases[] = {
        {"no session", nullptr, clips.data(), counts.data(), 2},
        {"no clip list", m.session, nullptr, counts.data(), 2},
        {"no count list", m.session, clips.data(), nullptr, 2},
        {"no clips", m.session, clips.data(), counts.data(), 0},
        {"a negative count", m.session, clips.data(), counts.data(), -1},
        {"a session without model", &without_model, clips.data(), counts.data(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ops->run_batch(c.session, c.clips, c.counts, c.n, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
        // The two old results and the old text must survive, so the arguments have to be checked
        // before the session is cleared for a new batch.
        EXPECT_EQ(m.session->batch_results.size(), 2u);
        EXPECT_EQ(m.session->text, text);
        EXPECT_TRUE(without_model.batch_results.empty());
    }
}

TEST_F(ParakeetBatch, AbortKeepsTheResultsSoFar) {
    Loaded m;
    ASSERT_NO_FATAL_FAILURE(load(write_random(Head::kRnnt), m));
    const auralis_run_params rp = run_params();
    const std::vector<std::vector<float>> pcm{speech_like(1.0, 9), speech_like(2.0, 10), speech_like(1.5, 11)};
    struct Case {
        const char* name;
        bool null_second_clip;
    };
    // The null second clip forces the clip by clip road, so the same abort is tried on both. The
    // abort comes after the first clip, before the null one gets a record.
    for (const Case& c : {Case{"batched", false}, Case{"clip by clip", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<const float*> clips{pcm[0].data(), pcm[1].data(), pcm[2].data()};
        const std::vector<int32_t> counts{int32_t(pcm[0].size()), int32_t(pcm[1].size()), int32_t(pcm[2].size())};
        if (c.null_second_clip) clips[1] = nullptr;
        // Stops the batch as soon as the first clip's result is kept.
        m.session->abort_cb = [](void* s) { return !static_cast<auralis_session*>(s)->batch_results.empty(); };
        // The callback receives this pointer back as void and casts it to auralis_session, so it
        // must be stored as exactly that type. The lambda captures nothing, which lets it serve as
        // a plain function pointer.
        m.session->abort_user_data = m.session;
        // The first case leaves the flag set, so it is cleared here; otherwise the second case
        // could pass on the old value.
        m.session->aborted = false;
        EXPECT_EQ(run_batch(m.session, clips, counts, &rp), AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(m.session->aborted);
        // The kept result would still make the callback answer true, so it is removed before the
        // single run that serves as the reference.
        m.session->abort_cb = nullptr;
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        // One record for three clips: those not reached get no placeholder, so after an abort the
        // list is shorter than the batch.
        ASSERT_EQ(results.size(), 1u);
        expect_same_result(results[0], single_run(m.session, pcm[0], rp));
    }
}

TEST_F(ParakeetBatch, DiarizeOnWarnsOncePerCallAndStaysSingleSpeaker) {
    const char* warning = "parakeet: diarize=ON is not yet supported in auralis_run_batch";
    parakeet_fixture::ParakeetFile plain = parakeet_fixture::make_parakeet_file(parakeet_fixture::Options{});
    const parakeet_fixture::ParakeetFile embedding = parakeet_multitalker_fixture::with_embedded_diarizer(plain);
    const std::string plain_path = write(plain), embedding_path = write(embedding);
    struct Case {
        const char* name;
        // The reference points at the path strings above, which therefore have to outlive the
        // cases.
        const std::string& path;
        int32_t diarize;
        size_t warnings_per_call;
    };
    // The warning needs both conditions, diarize on and a diarizer inside the model file. The last
    // two rows each take one of them away and expect silence.
    const Case cases[] = {
        {"diarize on, embedded diarizer", embedding_path, AURALIS_TOGGLE_ON, 1},
        {"diarize off, embedded diarizer", embedding_path, AURALIS_TOGGLE_OFF, 0},
        {"diarize on, no diarizer", plain_path, AURALIS_TOGGLE_ON, 0},
    };
    const std::vector<std::vector<float>> pcm{speech_like(1.0, 12), speech_like(2.0, 13)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded m;
        ASSERT_NO_FATAL_FAILURE(load(c.path, m));
        // The capture starts after the load, so it covers what the batch calls log.
        log_capture::LogCapture log;
        const auralis_run_params rp = run_params(nullptr, c.diarize);
        // Two calls of two clips on one session tell the possible counts apart: a warning per call
        // gives 2, per clip it would be 4, and per session 1.
        for (int call = 0; call < 2; ++call) ASSERT_EQ(run_batch(m.session, pcm, rp), AURALIS_STATUS_OK);
        EXPECT_EQ(log.count(warning), 2 * c.warnings_per_call) << log.all();
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        // The reference runs leave diarize at its default, so the batch is held to the plain
        // result in each case, diarize on included.
        expect_batch_matches_single_runs(m, results, pcm, run_params());
    }
}

TEST_F(ParakeetBatch, PromptTakesTheLanguageOfTheRunParameters) {
    parakeet_fixture::Options o;
    Loaded m;
    const std::string path = write(parakeet_fixture::with_prompt(parakeet_fixture::make_parakeet_file(o), o.d_model));
    ASSERT_NO_FATAL_FAILURE(load(path, m));
    const std::vector<std::vector<float>> pcm{speech_like(1.0, 14), speech_like(3.0, 15)};
    struct Case {
        const char* language;
        auralis_status status;
    };
    // The refused language comes last, on a session that has already completed batches.
    for (const Case& c : {Case{"de", AURALIS_STATUS_OK}, Case{nullptr, AURALIS_STATUS_OK},
                          Case{"fr", AURALIS_STATUS_UNSUPPORTED_LANGUAGE}}) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "null");
        log_capture::LogCapture log;
        const auralis_run_params rp = run_params(c.language);
        ASSERT_EQ(run_batch(m.session, pcm, rp), c.status);
        const std::vector<auralis_batch_result> results = m.session->batch_results;
        if (c.status == AURALIS_STATUS_OK) {
            // The single runs get the same language as the batch, since the prompt made from it
            // influences the output.
            expect_batch_matches_single_runs(m, results, pcm, rp);
        } else {
            // An unsupported language leaves the result list empty and fails the whole call. Bad
            // arguments differ: they leave the previous results in place.
            EXPECT_TRUE(results.empty());
            EXPECT_TRUE(log.has("parakeet run_batch: language \"fr\" not in prompt dictionary")) << log.all();
        }
    }
}

TEST_F(ParakeetBatch, ClipsForTheLongFormRoadTurnTheBatchClipByClip) {
    parakeet_fixture::Options o;
    Loaded m;
    const std::string path =
        write(parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), o.d_model, 2.0f));
    ASSERT_NO_FATAL_FAILURE(load(path, m));
    // Exactly 2 s stays on the plain road; one sample more is long-form.
    std::vector<std::vector<float>> pcm{speech_like(1.0, 16), speech_like(2.0, 17)};
    // 2 s are 32000 samples, so this one silent sample makes 32001 and crosses the limit while
    // hardly changing the audio.
    pcm[1].push_back(0.0f);
    const auralis_run_params rp = run_params();
    ASSERT_EQ(run_batch(m.session, pcm, rp), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result> results = m.session->batch_results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, AURALIS_STATUS_OK);
    // The long clip's result is that of its own run, which is long-form too.
    expect_batch_matches_single_runs(m, results, pcm, rp);
}

}  // namespace
