// The Voxtral Realtime batched run on the CPU: each clip's result equals its
// own run, whatever clips stand beside it, also a clip past the whole-clip
// encoder; missing, too short and too long clips keep their status; the
// sequential roads; the batched cache kept for the same batch size; an
// abort; and the batched builders' refusals.
#include "arch/voxtral_realtime/voxtral_realtime_batch.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_stream_step.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "runtime/run_path.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// One clip's result as its own run leaves it.
struct Single {
    auralis_status status = AURALIS_STATUS_OK;
    std::string text;
    std::string raw;
    // Stays -1 for a clip without a result; the comparison does not read it then.
    int64_t end_ms = -1;
};

// Runs one clip alone and copies the result out, so the session can be used again for the next
// clip and the batch. An empty clip is not run at all: its expected status is written down here as
// the one the batch must report.
Single single_run(vf::Loaded& loaded, const std::vector<float>& clip) {
    Single s;
    s.status = clip.empty() ? AURALIS_STATUS_INVALID_ARGUMENT : loaded.run(clip);
    if (s.status != AURALIS_STATUS_OK) return s;
    s.text = loaded.text();
    s.raw = loaded.session().raw_text;
    // at(0) throws if a successful run left no segment, instead of reading past the end.
    s.end_ms = loaded.session().segments.at(0).end_ms;
    return s;
}

// The clips through the runtime's batch road; its status.
auralis_status batch(vf::Loaded& loaded, const std::vector<std::vector<float>>& clips) {
    std::vector<const float*> pointers;
    std::vector<int32_t> counts;
    for (const std::vector<float>& c : clips) {
        // The pointers borrow from clips, which must live through the call. A missing clip is
        // passed as null with a count of 0, as data() of an empty vector need not be null.
        pointers.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(int32_t(c.size()));
    }
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    // The returned status is the batch's as a whole; how each clip fared is in batch_results.
    return auralis::run_batch_core(&loaded.session(), pointers.data(), counts.data(), int32_t(clips.size()), &rp);
}

// Compares by index, so results handed to the wrong clip show up. Status and both texts are
// compared for failed clips too, whose texts must be empty.
void expect_batch_equals_singles(vf::Loaded& loaded, const std::vector<std::vector<float>>& clips,
                                 const std::vector<Single>& want, const std::string& what) {
    const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << what << ", clip " << i;
        EXPECT_EQ(got[i].text, want[i].text) << what << ", clip " << i;
        EXPECT_EQ(got[i].raw_text, want[i].raw) << what << ", clip " << i;
        // A failed clip has no segment to compare.
        if (want[i].status != AURALIS_STATUS_OK) continue;
        ASSERT_EQ(got[i].segments.size(), 1u) << what;
        EXPECT_EQ(got[i].segments[0].end_ms, want[i].end_ms) << what << ", clip " << i;
        EXPECT_EQ(got[i].segments[0].text, want[i].text) << what << ", clip " << i;
    }
    (void)clips;
}

std::vector<float> tone_clip(double seconds, double hz) {
    std::vector<float> s(size_t(seconds * 16000.0));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * float(std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
    return s;
}

TEST(VoxtralRealtimeBatch, EveryClipGetsTheResultOfItsOwnRun) {
    // Lengths of 1, 4 and 9 seconds make the clips end at different steps, and the missing one in
    // the middle shows that later results still land at their own index.
    const std::vector<std::vector<float>> clips{tone_clip(1, 300), {}, tone_clip(4, 700), tone_clip(9, 1100)};
    const std::vector<std::pair<const char*, fixture::ModelSpec>> models{
        {"random", vf::model_description(vf::quick_front_end())},
        {"forced pads", vf::forced_description(vf::pad_chain(), vf::quick_front_end())},
        {"forced hi", vf::forced_description(vf::hi_chain(), vf::quick_front_end())},
    };
    for (const auto& [what, description] : models) {
        vf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        std::vector<Single> want;
        // All single runs come first, on the same session, so the batch also has to cope with
        // state they left behind.
        for (const std::vector<float>& c : clips) want.push_back(single_run(loaded, c));
        ASSERT_EQ(batch(loaded, clips), AURALIS_STATUS_OK) << what;
        expect_batch_equals_singles(loaded, clips, want, what);
        const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
        // Clips that were decoded carry equal shares of the batch's time; the missing clip took no
        // part and is charged nothing.
        EXPECT_EQ(got[0].decode_us, got[2].decode_us) << "the batch's times shared evenly";
        EXPECT_EQ(got[1].decode_us, 0);
    }
}

TEST(VoxtralRealtimeBatch, ABatchWithoutAnyClipGivesEveryClipItsStatus) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // The call itself succeeds even though not one clip could run: bad clips are reported one by
    // one.
    ASSERT_EQ(batch(loaded, {{}, {}, {}}), AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.session().batch_results.size(), 3u);
    for (const auralis_batch_result& r : loaded.session().batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(r.text.empty());
    }
}

TEST(VoxtralRealtimeBatch, ClipsPastThePositionCapGetSeventeenBesideDecodedOnes) {
    vf::Geometry capped = vf::quick_front_end();
    // A token covers 1280 samples, so 1 second gives 13 tokens and 3 seconds 38. With 73 of
    // padding that is 86 and 111: the first fits in 100 positions, the second needs 112. The
    // refused clip must not keep its neighbour from being decoded.
    capped.positions = 100;
    vf::Loaded loaded(vf::forced_description(vf::hi_chain(), capped));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    ASSERT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(3, 500)}), AURALIS_STATUS_OK);
    const std::vector<auralis_batch_result>& got = loaded.session().batch_results;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, AURALIS_STATUS_OK);
    EXPECT_EQ(got[0].text, "hi");
    EXPECT_EQ(got[1].status, AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.has("voxtral_realtime run_batch: utterance 1 too long — 111 audio tokens need 112 positions, past "
                "the model's 100-token"))
        << log.all();
}

// Samples of a clip whose audio tokens, with the run's 73 tokens of padding,
// give the whole-clip encoder of `flash` one token more than it takes.
size_t past_whole_clip(bool flash, int32_t downsample = 4) {
    // Frames over downsample is what the encoder takes in tokens; one is added to pass it, and the
    // 73 of padding come off because the run adds them itself.
    const int32_t tokens = vr::whole_clip_encoder_frames(flash) / downsample + 1 - 73;
    // A token is downsample encoder frames of two mel frames of 160 samples: 1280 samples with a
    // downsample of 4, 10240 with 32.
    return size_t(tokens) * size_t(2 * downsample * 160);
}

// What the forced model's run of a clip gives: " hi".
Single says_hi(const std::vector<float>& clip) { return {AURALIS_STATUS_OK, "hi", " hi", int64_t(clip.size() / 16)}; }

TEST(VoxtralRealtimeBatch, ClipsPastTheWholeClipEncoderDecodeBesideShortOnes) {
    // Tokens of 32 encoder frames: few positions to decode past the plain
    // path's whole-clip encoder.
    vf::Geometry wide = vf::quick_front_end();
    wide.downsample = 32;
    vf::Geometry open = vf::quick_front_end();
    // Here a token stays at 4 encoder frames, so a clip past the encoder's limit needs many
    // decoder positions.
    open.positions = 8192;
    struct Case {
        const char* what;
        fixture::ModelSpec description;
        bool forced;     // says "hi" to every clip; else random weights, each clip's result its own run's
        bool no_flash;   // AURALIS_NO_FLASH while the session is made: the sequential road
        bool plain_enc;  // the plain whole-clip encoder beside the batched decoder
        size_t long_clip;
    };
    const Case cases[] = {
        {"random, plain encoder", vf::model_description(wide), false, false, true, past_whole_clip(false, 32)},
        {"fused attention", vf::forced_description(vf::hi_chain(), open), true, false, false, past_whole_clip(true)},
        {"AURALIS_NO_FLASH", vf::forced_description(vf::hi_chain(), wide), true, true, false,
         past_whole_clip(false, 32)},
    };
    for (const Case& c : cases) {
        // Made before the session, since the switch takes effect while the session is being set
        // up; setting it later would leave the batched road on.
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH",
                                        c.no_flash ? std::optional<std::string>("1") : std::nullopt);
        vf::Loaded loaded(c.description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        // Turns off fused attention in the encoder alone. The environment switch would take the
        // decoder with it and lead to the sequential road.
        if (c.plain_enc) loaded.session().flash_enc = false;
        const std::vector<std::vector<float>> clips{tone_clip(2, 300), vf::clip(c.long_clip)};
        std::vector<Single> want;
        // The forced models have a known answer, so only the random one needs single runs to
        // compare with.
        for (const std::vector<float>& clip : clips)
            want.push_back(c.forced ? says_hi(clip) : single_run(loaded, clip));
        // Without this, a long clip refused both alone and in the batch would compare equal and
        // prove nothing.
        ASSERT_EQ(want[1].status, AURALIS_STATUS_OK) << c.what;
        ASSERT_EQ(batch(loaded, clips), AURALIS_STATUS_OK) << c.what;
        expect_batch_equals_singles(loaded, clips, want, c.what);
        // The batched cache is made on the batched road alone, so a null tensor tells which road
        // the clips took.
        EXPECT_EQ(loaded.session().batch_kv.cache.k == nullptr, c.no_flash) << c.what << ": the batched road";
    }
}

TEST(VoxtralRealtimeBatch, TheSequentialRoadsGiveTheSingleRuns) {
    const std::vector<std::vector<float>> two{tone_clip(1, 300), tone_clip(2, 900)};
    struct Case {
        const char* what;
        std::vector<std::vector<float>> clips;
        bool flash;
    };
    // Two ways onto the sequential road: a batch of one, even with fused attention on, and fused
    // attention switched off with two clips.
    const Case cases[] = {{"one clip", {tone_clip(2, 400)}, true}, {"AURALIS_NO_FLASH", two, false}};
    for (const Case& c : cases) {
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", c.flash ? std::nullopt : std::optional<std::string>("1"));
        vf::Loaded loaded(vf::model_description());
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        ASSERT_EQ(loaded.session().flash_dec, c.flash) << c.what;
        std::vector<Single> want;
        for (const std::vector<float>& clip : c.clips) want.push_back(single_run(loaded, clip));
        ASSERT_EQ(batch(loaded, c.clips), AURALIS_STATUS_OK) << c.what;
        expect_batch_equals_singles(loaded, c.clips, want, c.what);
        // Equal results alone would not show the road taken; the cache that was never made does.
        EXPECT_EQ(loaded.session().batch_kv.cache.k, nullptr) << c.what << ": no batched cache";
    }
}

TEST(VoxtralRealtimeBatch, TheBatchedCacheIsKeptForTheSameBatchSize) {
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    const std::vector<float> a = tone_clip(1, 300), b = tone_clip(2, 500);
    ASSERT_EQ(batch(loaded, {a, b}), AURALIS_STATUS_OK);
    ASSERT_EQ(batch(loaded, {b, a}), AURALIS_STATUS_OK);
    // The count covers both calls: swapping the clips keeps the batch size at 2, so the second
    // call must find the cache of the first.
    EXPECT_EQ(log.count("batched KV cache made for 2 sequences of 1024 positions"), 1u) << log.all();
    ASSERT_EQ(batch(loaded, {a, b, a}), AURALIS_STATUS_OK);
    // A batch of 3 does not fit a cache made for 2, so one is made for the new size.
    EXPECT_EQ(log.count("batched KV cache made for 3 sequences"), 1u) << log.all();
    EXPECT_EQ(loaded.session().batch_results.size(), 3u);
    ASSERT_EQ(batch(loaded, {a, b}), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().batch_results.size(), 2u) << "a second call's results replace the first's";
}

// Counts the times it is asked through the user pointer and says stop from the fourth on, so it
// keeps saying so if asked again.
bool abort_on_fourth(void* user) { return ++*static_cast<int*>(user) >= 4; }

TEST(VoxtralRealtimeBatch, AnAbortAtAStepStoresNoResults) {
    vf::Loaded loaded(vf::forced_description(vf::pad_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    int asked = 0;
    // Set on the session directly; asked is a local and has to outlive the batch call that writes
    // to it.
    loaded.session().abort_cb = abort_on_fourth;
    loaded.session().abort_user_data = &asked;
    // An abort ends the whole batch: the call reports it, and no clip keeps a partial result.
    EXPECT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(2, 500)}), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(loaded.session().aborted);
    EXPECT_TRUE(loaded.session().batch_results.empty());
}

// Band-major features of `frames` frames.
std::vector<float> random_mel(int32_t mels, int32_t frames, uint32_t seed) {
    // A fixed seed gives the same features on each run. The value of band b at frame t is at b *
    // frames + t.
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> mel(size_t(mels) * size_t(frames));
    for (float& v : mel) v = value(rng);
    return mel;
}

TEST(VoxtralRealtimeBatch, TheBatchedEncoderGivesEachClipItsOwnEmbeddings) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    vr::Session& session = loaded.session();
    const vr::Model& m = loaded.model();
    const int32_t mels = m.hparams.encoder.num_mel_bins;
    // The longer clip comes first, and its 200 frames set the width of the batched graph below.
    const int32_t frames[] = {200, 120};
    // encode_pass computes on the session's scheduler, so that has to exist before the first pass.
    ASSERT_EQ(auralis::session_scheduler(&session, m.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    std::vector<std::vector<float>> features, want;
    for (int32_t c = 0; c < 2; ++c) {
        // Seeds 40 and 41 give the clips different features, so mixing them up would be noticed.
        features.push_back(random_mel(mels, frames[c], 40 + uint32_t(c)));
        session.mel = features.back();
        int32_t n_audio = 0;
        ASSERT_EQ(vr::encode_pass(session, m, frames[c], n_audio), AURALIS_STATUS_OK);
        want.push_back(session.audio_rows);
        // Keeps this clip's n_audio rows and nothing beyond, since the comparison below runs over
        // the length of want.
        want.back().resize(size_t(n_audio) * size_t(m.hparams.decoder.hidden_size));
    }
    // The batched graph is built in compute_ctx, so the context is made anew after the single
    // passes used the session.
    ASSERT_EQ(vr::fresh_context(session, size_t{64} << 20), AURALIS_STATUS_OK);
    const vr::EncoderBatchedGraph g =
        vr::encoder_graph_batched(session.compute_ctx, m.weights, m.hparams, frames[0], 2, session.flash_enc);
    ASSERT_NE(g.graph, nullptr);
    const auto upload = [&] {
        // Starts as zeros, which is what the 80 frames past the end of the shorter clip keep.
        std::vector<float> mel(size_t(ggml_nelements(g.mel_in)), 0.0f);
        for (size_t c = 0; c < 2; ++c) {
            const size_t own = size_t(frames[c]), width = size_t(frames[0]);
            for (size_t t = 0; t < own; ++t) {
                // Turns band-major features into the graph's order, where the bands of a frame lie
                // side by side. With clip 1, frame 3, band 2, the value at 2 * 120 + 3 = 243 goes
                // to (200 + 3) * mels + 2.
                for (size_t b = 0; b < size_t(mels); ++b)
                    mel[(c * width + t) * size_t(mels) + b] = features[c][b * own + t];
            }
        }
        std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
        for (int32_t i = 0; i < g.T_enc; ++i) positions[size_t(i)] = i;
        // One mask serves both clips; it knows T_enc and the window but not where a clip ends. The
        // shorter clip can match its own run only if its rows do not depend on later frames.
        const std::vector<ggml_fp16_t> mask = vr::encoder_mask(g.T_enc, m.hparams.encoder.sliding_window);
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    };
    ASSERT_EQ(vr::compute_graph(session, m, {"test", "batched encoder"}, g.graph, upload, nullptr), AURALIS_STATUS_OK);
    std::vector<float> got(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, got.data(), 0, ggml_nbytes(g.out));
    const size_t per_clip = got.size() / 2;
    for (size_t c = 0; c < 2; ++c) {
        // The batched output has room for the longest clip, so a clip's own rows are the front
        // part of its share.
        ASSERT_LE(want[c].size(), per_clip);
        float worst = 0.0f;
        for (size_t i = 0; i < want[c].size(); ++i)
            worst = std::max(worst, std::fabs(got[c * per_clip + i] - want[c][i]));
        EXPECT_LT(worst, 1e-4f) << "clip " << c << ": the zero frames past a shorter clip change nothing";
    }
}

// A step graph whose prediction is the argmax of each clip's audio row:
// scripted embeddings (one-hot rows) decide every clip's next token.
struct ScriptedStep {
    // The context is created without memory for data, so the tensors are mere descriptions until
    // the backend buffer is allocated at the end.
    explicit ScriptedStep(int32_t vocab, int32_t n_kv, int32_t n_batch) {
        ggml_init_params params{size_t{1} << 20, nullptr, true};
        ctx = ggml_init(params);
        g.input_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch);
        g.audio_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, vocab, n_batch);
        g.position = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch);
        g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch);
        g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch);
        // Scaling by 1 changes no value but makes the logits a computed tensor separate from the
        // input.
        g.logits = ggml_scale(ctx, g.audio_in, 1.0f);
        g.argmax = ggml_argmax(ctx, g.logits);
        g.graph = ggml_new_graph(ctx);
        // The graph reaches audio_in alone. The ids, positions, cache slots and mask play no part
        // in the prediction.
        ggml_build_forward_expand(g.graph, g.argmax);
        g.n_kv = n_kv;
        g.n_batch = n_batch;
        backend = ggml_backend_cpu_init();
        // Allocates every tensor of the context, also those outside the graph, so the step loop
        // can write them and the test can read the mask back.
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    }
    ~ScriptedStep() {
        // The buffer goes before the backend it came from.
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    vr::StepBatchedGraph g;
};

// One-hot rows of `tokens` over `vocab`.
std::vector<float> one_hot_rows(const std::vector<int32_t>& tokens, int32_t vocab) {
    std::vector<float> rows(tokens.size() * size_t(vocab), 0.0f);
    // The single 1 in a row is its largest value, so argmax returns the scripted token. Tokens
    // must be below vocab to stay in their row.
    for (size_t i = 0; i < tokens.size(); ++i) rows[i * size_t(vocab) + size_t(tokens[i])] = 1.0f;
    return rows;
}

TEST(VoxtralRealtimeBatch, TheStepLoopStopsEachClipOnItsOwn) {
    constexpr int32_t kVocab = 8, kEos = 7, kKv = 16, kStart = 2;
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    vr::Session& session = loaded.session();
    ScriptedStep step(kVocab, kKv, 3);
    // Puts a scheduler over the scripted step's backend into the session, because that is where
    // the loop looks for it.
    session.sched = ggml_backend_sched_new(&step.backend, nullptr, 1, 256, false, true);
    vr::BatchClips clips(3);
    // Clip 0 ends on end-of-stream at position 4, clip 1 at its last audio
    // token (6), clip 2 never took part.
    const std::vector<std::vector<int32_t>> scripts{{0, 0, 3, 4, 7, 5, 5}, {0, 0, 1, 2, 3, 4}, {}};
    // The row at a clip's position gives its next token. Starting at 2, the two leading zeros are
    // never read; clip 0 yields 3, 4 and then 7, the end of stream. Its trailing fives would
    // appear in the output if it did not stop there.
    for (size_t c = 0; c < 3; ++c) {
        clips.embeddings[c] = one_hot_rows(scripts[c], kVocab);
        clips.n_audio[c] = int32_t(scripts[c].size());
        clips.position[c] = kStart;
        // The token fed first. Its value does not matter here, as the scripted graph predicts from
        // the audio row.
        clips.last[c] = 1;
    }
    clips.active[2] = 0;
    ASSERT_EQ(vr::batched_step_loop(session, step.g, kEos, kVocab, clips), AURALIS_STATUS_OK);
    // End-of-stream is not part of the output, yet its step counts: positions 2, 3 and 4 were run,
    // which leaves 5.
    EXPECT_EQ(clips.output[0], (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(clips.position[0], 5) << "stopped by end-of-stream";
    EXPECT_EQ(clips.output[1], (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(clips.position[1], 6) << "stopped at its last audio token";
    EXPECT_TRUE(clips.output[2].empty());
    std::vector<ggml_fp16_t> mask(size_t(kKv) * 3);
    ggml_backend_tensor_get(step.g.mask, mask.data(), 0, ggml_nbytes(step.g.mask));
    const auto opened = [&](size_t clip) {
        int32_t n = 0;
        // A finite mask value means an open slot, minus infinity a closed one. Clip 0 has the two
        // slots before its start plus one for each of its three steps, 5 in all; clip 1 has 2 + 4
        // = 6; the idle clip has none.
        for (int32_t s = 0; s < kKv; ++s) n += std::isfinite(ggml_fp16_to_fp32(mask[clip * kKv + size_t(s)])) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(opened(0), 5) << "slots 0 to 4: one opened a step";
    EXPECT_EQ(opened(1), 6);
    EXPECT_EQ(opened(2), 0);
    // Has to happen here: step is destroyed before loaded, so the session would otherwise be left
    // with a scheduler on a freed backend. The null keeps it from being freed again.
    ggml_backend_sched_free(session.sched);
    session.sched = nullptr;
}

TEST(VoxtralRealtimeBatch, TheBatchedBuildersRefuseWhatTheyCannotBuild) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ggml_init_params params{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const vr::Model& m = loaded.model();
    {
        log_capture::LogCapture log;
        // 5 mel frames make 2 encoder frames, fewer than the 4 that go into one audio token.
        EXPECT_EQ(vr::encoder_graph_batched(ctx, m.weights, m.hparams, 5, 2, true).graph, nullptr);
        EXPECT_TRUE(log.has("T_enc=2 too small")) << log.all();
    }
    // 30 mel frames make 15 encoder frames: three tokens of 4, with the last 3 frames dropped.
    const vr::EncoderBatchedGraph kept = vr::encoder_graph_batched(ctx, m.weights, m.hparams, 2 * 15, 2, true);
    EXPECT_EQ(kept.T_enc, 15);
    EXPECT_EQ(kept.n_proj, 3) << "T_enc = 4k + 3 keeps 4k frames";
    // Run for its side effect: it leaves a real cache for 2 sequences in the session, which the
    // builders below are given.
    ASSERT_EQ(batch(loaded, {tone_clip(1, 300), tone_clip(1, 500)}), AURALIS_STATUS_OK);
    const auralis::LmKvCache& two = loaded.session().batch_kv.cache;
    struct Case {
        const char* what;
        int32_t slots;
        int32_t n_batch;
        bool flash;
    };
    // Each case departs in one argument from the call accepted at the end (63 slots, 2 clips,
    // fused attention), so that argument is the cause of the refusal. 2048 slots are more than the
    // cache has.
    const Case cases[] = {
        {"no flash", 63, 2, false}, {"another batch size", 63, 3, true}, {"too few slots", 2048, 2, true}};
    for (const Case& c : cases) {
        // A new capture for each case, so a message from an earlier one cannot satisfy the checks.
        log_capture::LogCapture log;
        EXPECT_EQ(vr::prefill_graph_batched(ctx, m.weights, m.hparams, two, nullptr, c.slots, c.n_batch, c.flash).graph,
                  nullptr)
            << c.what;
        EXPECT_EQ(vr::step_graph_batched(ctx, m.weights, m.hparams, two, nullptr, c.slots, c.n_batch, c.flash).graph,
                  nullptr)
            << c.what;
        EXPECT_TRUE(log.has("prefill(batched): invalid arg")) << c.what;
        EXPECT_TRUE(log.has("step(batched): invalid arg")) << c.what;
    }
    // The counterpart: with all arguments in order the same cache and context do give a graph.
    EXPECT_NE(vr::step_graph_batched(ctx, m.weights, m.hparams, two, nullptr, 63, 2, true).graph, nullptr);
    ggml_free(ctx);
}

}  // namespace
