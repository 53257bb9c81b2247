// The MOSS graphs against a plain double-precision reference of the same
// math on random weights (moss_reference.h): the encoder of one chunk with
// and without fused attention, the adaptor's frame merge, the whole
// encode over one and two chunks, the decoder's prefill over a prompt whose
// placeholders sit between marker tokens, the chunked prefill, the step and
// the cache limits. Tolerance: 1e-4 of the reference's size (root mean
// square) in F32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "arch/moss/moss_decoder.h"
#include "arch/moss/moss_encoder.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "causal_lm_fixture.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "moss_fixture.h"
#include "moss_reference.h"
#include "session_graph_steps.h"

namespace {

namespace mf = moss_fixture;
namespace ms = auralis::moss;

constexpr double kTolerance = 1e-4;

// A loaded random model with its session, whose cache is replaced by one in F32. Each helper
// builds one graph, runs it and returns its output; the cache lives on between them, which lets a
// step continue from a prefill.
struct Harness {
    Harness() {
        // The members below are already set up here, since their initialisers run before this
        // body.
        const ms::MossHparams& h = model.hparams;
        // The cache made at load is released before its place is taken. F32 matters for the
        // tolerance: half precision can round by about 5e-4 of a value, more than the 1e-4
        // allowed.
        auralis::kv_cache_free(session.kv);
        // EXPECT and not ASSERT, because a fatal check returns from the function and cannot be
        // used in a constructor. The 2048 positions are the limit that the last test goes one
        // past.
        EXPECT_TRUE(auralis::kv_init(session.kv, model.devices.primary, 2048, h.dec_n_kv_heads, h.dec_head_dim,
                                     h.dec_n_layers, GGML_TYPE_F32));
    }
    // Must stay the first member: the two references below are taken from it, and members are set
    // up in the order they are declared.
    mf::Loaded loaded{mf::model_description()};
    ms::MossSession& session = *static_cast<ms::MossSession*>(loaded.session());
    const ms::MossModel& model = *static_cast<const ms::MossModel*>(loaded.model());

    // Comes before every graph build, with 16 MiB for the build. It leaves the cache's contents
    // alone, or a step could not see the prompt before it.
    void fresh() { session_graph_steps::fresh(session, model.devices.backends, size_t{16} << 20); }

    // The inputs come through a callback because a graph's tensors have no memory to write to
    // until the graph has been allocated.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        session_graph_steps::compute(session, model.devices.backends, graph, upload);
    }

    // mel [frames, mels] band-major as the front end gives it.
    std::vector<float> encoder(const std::vector<float>& mel, int32_t frames, bool flash) {
        fresh();
        const ms::MossEncoderGraph g =
            ms::moss_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, flash);
        // A fatal check cannot be used in a function that returns a value, so a missing graph is
        // recorded as a failure and the helper returns early instead of using its null tensors.
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        // The byte count comes from the tensor and not from the vector, so mel must hold at least
        // frames times bands values.
        compute(g.graph, [&] { ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in)); });
        return GraphRunner::values_of(g.output);
    }

    std::vector<float> adaptor(const std::vector<float>& frames, int32_t K) {
        fresh();
        const ms::MossAdaptorGraph g = ms::moss_adaptor_graph(session.compute_ctx, model.weights, model.hparams, K);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] { ggml_backend_tensor_set(g.merge_in, frames.data(), 0, ggml_nbytes(g.merge_in)); });
        return GraphRunner::values_of(g.output);
    }

    // Runs the whole prompt in one graph, from position 0, and fills the cache on the way. The
    // logits returned are those of the last token, whatever last_only says.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const ms::MossDecoderInputs& in, bool flash,
                               bool last_only) {
        fresh();
        const int32_t T = int32_t(ids.size());
        const ms::MossPrefillGraph g =
            ms::moss_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, flash, last_only);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] {
            std::vector<int32_t> positions(static_cast<size_t>(T));
            for (int32_t t = 0; t < T; ++t) positions[size_t(t)] = t;
            // The mask is in half precision, as the graph's input expects, with one row and one
            // column for each prompt token.
            std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
            auralis::build_prefill_mask(mask.data(), T, T, 0);
            ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
            ggml_backend_tensor_set(g.audio_dense, in.audio_dense.data(), 0, ggml_nbytes(g.audio_dense));
            ggml_backend_tensor_set(g.keep_mask, in.keep_mask.data(), 0, ggml_nbytes(g.keep_mask));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        });
        return GraphRunner::values_of(g.logits);
    }

    // The argmax is computed in the graph, apart from the logits, so a test can check both; -1
    // remains if there was no graph.
    struct Step {
        std::vector<float> logits;
        int32_t argmax = -1;
    };

    // Runs one token on top of what the cache holds. position is the token's own place and n_kv
    // the number of cache positions in view, so n_kv must be greater than position.
    Step step(int32_t token, int32_t position, int32_t n_kv, bool flash) {
        fresh();
        const auralis::LmSingleStepGraph g =
            ms::moss_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] { upload_step(g, token, position); });
        Step out{GraphRunner::values_of(g.logits)};
        ggml_backend_tensor_get(g.argmax, &out.argmax, 0, sizeof out.argmax);
        return out;
    }
};

// whisper_reference.h's encoder of the model's encoder weights on a
// band-major mel: the reference takes frames first.
moss_ref::Values reference_encoder(const ms::MossModel& model, const std::vector<float>& mel, int32_t frames) {
    const int32_t mels = model.hparams.enc_num_mel_bins;
    std::vector<float> frame_major(mel.size());
    // Band-major means that a band's frames lie together. With 20 frames and 16 bands, band 3 of
    // frame 2 moves from 3 * 20 + 2 = 62 to 2 * 16 + 3 = 35.
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t m = 0; m < mels; ++m) frame_major[size_t(t * mels + m)] = mel[size_t(m * frames + t)];
    }
    // Made from the loaded model's own weights, so a difference in the result comes from the math
    // and not from the weights.
    const whisper_fixture::Description d = moss_ref::encoder_description(model);
    return whisper_reference::Model(d).encode(frame_major, frames);
}

TEST(MossGraphs, TheEncoderOfAChunkMatchesTheReferenceWithAndWithoutFusedAttention) {
    Harness h;
    // The 20 frames and 16 bands of one full chunk of 3200 samples.
    const int32_t frames = 20, mels = 16;
    const std::vector<float> mel = random_values(size_t(frames * mels), 31);
    const moss_ref::Values want = reference_encoder(h.model, mel, frames);
    for (bool flash : {true, false}) {
        EXPECT_LT(lmref::relative_rms(h.encoder(mel, frames, flash), want), kTolerance) << "flash " << flash;
    }
}

TEST(MossGraphs, TheEncoderRefusesOddAndTooManyFrames) {
    Harness h;
    // No frames at all, an odd count that cannot be halved, and 34 frames, which need 17 positions
    // where the model has 16. An even count up to 32 would fit.
    for (int32_t frames : {0, 19, 34}) {
        h.fresh();
        const ms::MossEncoderGraph g =
            ms::moss_encoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, frames, true);
        EXPECT_EQ(g.graph, nullptr) << frames;
    }
}

TEST(MossGraphs, TheAdaptorMergesConsecutiveFramesInTimeOrder) {
    Harness h;
    // A chunk's 20 mel frames leave the encoder as 10, which the adaptor merges into 5 tokens.
    const int32_t K = 10, D = 16;
    const std::vector<float> frames = random_values(size_t(K * D), 32);
    const moss_ref::Values want = moss_ref::adaptor(h.model, {frames.begin(), frames.end()});
    EXPECT_LT(lmref::relative_rms(h.adaptor(frames, K), want), kTolerance);
    // Frames merged in the other order give another result: the order counts.
    std::vector<float> swapped = frames;
    for (int32_t t = 0; t < K; t += 2) {
        // Swaps the two frames of each merged pair and leaves the pairs in place: at t = 0 values
        // 0 to 15 change places with 16 to 31.
        std::swap_ranges(swapped.begin() + t * D, swapped.begin() + (t + 1) * D, swapped.begin() + (t + 1) * D);
    }
    // A hundred times the tolerance, so the first comparison could not have passed with the frames
    // in the wrong order.
    EXPECT_GT(lmref::relative_rms(h.adaptor(swapped, K), want), 1e-2);
    h.fresh();
    // Nine frames leave one without a partner, so no graph is built.
    EXPECT_EQ(ms::moss_adaptor_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, 9).graph, nullptr);
}

// The whole encode of n samples by the reference: each chunk's mel from the
// engine's front end, its first frames kept, the adaptor over all of them.
moss_ref::Values reference_encode(const Harness& h, const std::vector<float>& samples) {
    const int32_t C = ms::moss_chunk_samples(h.model.hparams), D = 16;
    moss_ref::Values kept;
    // Steps by whole chunks of 3200 samples: 3201 samples give chunks at 0 and 3200, the second
    // with one real sample.
    for (size_t e = 0; e < samples.size(); e += size_t(C)) {
        const size_t real = std::min(samples.size() - e, size_t(C));
        // The rest of a short chunk stays silent, so the front end and the encoder see the full
        // length and the reference needs no special case for the end.
        std::vector<float> chunk(size_t(C), 0.0f), mel;
        std::copy_n(samples.begin() + int64_t(e), real, chunk.begin());
        int32_t n_mels = 0, frames = 0;
        EXPECT_EQ(h.model.frontend->compute(chunk.data(), chunk.size(), mel, n_mels, frames, 1, 0), AURALIS_STATUS_OK);
        const moss_ref::Values enc = reference_encoder(h.model, mel, frames);
        // Two encoder frames for each audio token, counted from the real samples only: 1000
        // samples are 2 tokens, so 4 of the chunk's 10 frames are kept and those of pure padding
        // dropped.
        const int32_t keep = ms::moss_audio_token_count(h.model.hparams, int64_t(real)) * 2;
        kept.insert(kept.end(), enc.begin(), enc.begin() + int64_t(keep) * D);
    }
    // The adaptor can run once over all chunks because each one adds an even number of frames, so
    // no merged pair spans two chunks.
    return moss_ref::adaptor(h.model, kept);
}

TEST(MossGraphs, AClipOfOneChunkAndOneSampleMoreEncodeAsTheReference) {
    Harness h;
    struct Case {
        size_t samples;
        int32_t tokens;
    } cases[] = {{3200, 5}, {3201, 6}, {1000, 2}};
    for (const Case& c : cases) {
        const std::vector<float> samples = mf::clip(c.samples);
        std::vector<float> embeddings;
        int32_t T_enc = 0;
        // The times spent are output arguments of the call and are not checked here.
        int64_t fe = 0, enc = 0;
        ASSERT_EQ(ms::moss_encode(h.session, h.model, samples.data(), int32_t(samples.size()), false, embeddings, T_enc,
                                  fe, enc),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(T_enc, c.tokens) << c.samples;
        EXPECT_LT(lmref::relative_rms(embeddings, reference_encode(h, samples)), kTolerance) << c.samples;
    }
}

TEST(MossGraphs, TokenCountsFollowTheHopAndMerge) {
    ms::MossHparams hp;
    hp.frontend.hop_length = 160;
    // With a merge of 4 a token covers 160 * 2 * 4 = 1280 samples, and a part of one counts as
    // whole: 16000 / 1280 = 12.5 gives 13, and 1281 gives 2.
    hp.audio_merge_size = 4;
    EXPECT_EQ(ms::moss_audio_token_count(hp, 16000), 13);
    EXPECT_EQ(ms::moss_audio_token_count(hp, 1280), 1);
    EXPECT_EQ(ms::moss_audio_token_count(hp, 1281), 2);
    EXPECT_EQ(ms::moss_audio_token_count(hp, 0), 0);
    // A merge size of zero, as in parameters not yet filled in, has to give no tokens and not a
    // division by zero.
    hp.audio_merge_size = 0;
    EXPECT_EQ(ms::moss_audio_token_count(hp, 16000), 0);
}

// A prompt of T tokens with placeholders at `audio_at`, random audio rows.
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<int32_t> audio_at;
    std::vector<float> audio;
};

Prompt random_prompt(int32_t T, std::vector<int32_t> audio_at, uint32_t seed) {
    Prompt p;
    // Turns values from -1 to 1 into ids from 0 to 260, cut to whole numbers: 0.5 gives 195.
    for (float v : random_values(size_t(T), seed)) p.ids.push_back(int32_t((v + 1.0f) * 130.0f));
    // Placeholders overwrite the random ids, so their positions must be below T.
    for (int32_t at : audio_at) p.ids[size_t(at)] = mf::audio_id();
    p.audio_at = std::move(audio_at);
    // Counts the positions in p, as the argument has just been moved from. One row of 16, the
    // model's width, for each placeholder, with another seed than the ids.
    p.audio = random_values(p.audio_at.size() * 16, seed + 1);
    return p;
}

ms::MossDecoderInputs inputs_of(const Prompt& p) {
    // The 16 is the decoder's width and has to match the row length used in random_prompt.
    return ms::moss_decoder_inputs(int32_t(p.ids.size()), 16, p.audio_at, p.audio);
}

TEST(MossGraphs, ThePrefillPutsTheAudioRowsAtTheirPlaceholders) {
    Harness h;
    const lmref::Decoder reference = moss_ref::decoder(h.model);
    // Three runs of placeholders with single tokens between them, at 5 and 8, as time markers
    // would stand. Rows go to placeholders in order, so the fourth audio row belongs at position 6
    // and not at 5.
    const Prompt p = random_prompt(12, {2, 3, 4, 6, 7, 9}, 41);
    const moss_ref::Values want =
        moss_ref::last_row(moss_ref::logits(reference, p.ids, p.audio_at, p.audio), size_t(mf::vocab_size()));
    for (bool flash : {true, false}) {
        // last_only changes how many positions the graph carries to its end, not the result: both
        // ways are compared with the same last row.
        for (bool last_only : {true, false}) {
            EXPECT_LT(lmref::relative_rms(h.prefill(p.ids, inputs_of(p), flash, last_only), want), kTolerance)
                << "flash " << flash << " last_only " << last_only;
        }
    }
}

TEST(MossGraphs, AChunkedPrefillGivesTheWholeOnesLogits) {
    Harness h;
    const lmref::Decoder reference = moss_ref::decoder(h.model);
    const Prompt p = random_prompt(20, {3, 4, 5, 8, 9, 13, 14}, 42);
    const moss_ref::Values want =
        moss_ref::last_row(moss_ref::logits(reference, p.ids, p.audio_at, p.audio), size_t(mf::vocab_size()));
    // Chunks of 7 split the prompt into 7, 7 and 6 tokens, and the boundary at 14 cuts the run of
    // placeholders at 13 and 14. 20 is the whole prompt at once, 19 leaves a last chunk of a
    // single token, and 1 goes token by token.
    for (int32_t chunk : {7, 20, 19, 1}) {
        std::vector<float> logits;
        ASSERT_EQ(ms::moss_prefill(h.session, h.model, p.ids, inputs_of(p), chunk, logits), AURALIS_STATUS_OK);
        EXPECT_LT(lmref::relative_rms(logits, want), kTolerance) << "chunk " << chunk;
    }
}

TEST(MossGraphs, AStepGivesThePrefillOfOneMoreToken) {
    Harness h;
    const lmref::Decoder reference = moss_ref::decoder(h.model);
    const Prompt p = random_prompt(9, {2, 3, 5}, 43);
    const int32_t next = 77;
    std::vector<int32_t> longer = p.ids;
    // The new token comes after all placeholders, so audio_at and the audio rows stay valid for
    // the longer prompt.
    longer.push_back(next);
    const moss_ref::Values want =
        moss_ref::last_row(moss_ref::logits(reference, longer, p.audio_at, p.audio), size_t(mf::vocab_size()));
    for (bool flash : {true, false}) {
        // Run for what it leaves in the cache; its logits are not needed. It is repeated in each
        // pass so that the step starts from a cache written with the same kind of attention.
        h.prefill(p.ids, inputs_of(p), flash, true);
        // The prompt fills positions 0 to 8, so the token goes to 9. The view of 64 positions is
        // wider than the 10 in use, so unused ones must have no effect on the logits.
        const Harness::Step step = h.step(next, 9, 64, flash);
        EXPECT_LT(lmref::relative_rms(step.logits, want), kTolerance) << "flash " << flash;
        // The token picked in the graph has to be the one with the reference's highest logit, not
        // only close to it in value.
        EXPECT_EQ(step.argmax, int32_t(std::max_element(want.begin(), want.end()) - want.begin()));
    }
}

TEST(MossGraphs, ACacheOf2048RefusesAPromptOf2049) {
    Harness h;
    log_capture::LogCapture log;
    h.fresh();
    EXPECT_EQ(
        ms::moss_decoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, 2049, true, true)
            .graph,
        nullptr);
    EXPECT_TRUE(log.has("moss decoder: T_prompt=2049 exceeds n_ctx=2048"));
    // A new build for the second refusal, so that nothing from the first attempt is left in the
    // context.
    h.fresh();
    // Only 7 tokens are asked for here, so the refusal comes from the 2049 cache positions they
    // would have to see: the chunked path has a limit check of its own.
    EXPECT_EQ(ms::moss_decoder_chunk_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, 7,
                                           2049, true, true)
                  .graph,
              nullptr);
    EXPECT_TRUE(log.has("moss decoder: max_n_kv=2049 exceeds n_ctx=2048"));
}

}  // namespace
