// The Qwen3-ASR graphs on the CPU against a plain double-precision
// reference of the same math on random weights: the chunk layout, the
// subsample pass over more chunks than one graph takes, the encoder (fused
// and soft-max attention), the prefill with the audio rows at any place of
// the prompt, the step against a prefill one token longer, and the
// builders' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_subsample.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "causal_lm_fixture.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_reference.h"
#include "runtime/compute_pass.h"

namespace {

namespace qf = qwen3_asr_fixture;
namespace q = auralis::qwen3_asr;

// Errors relative to the reference's size (root mean square).
constexpr double kTolerance = 1e-4;

// A random-weight model whose session caches keys and values in F32, so
// that the comparison sees the graphs' arithmetic and not the F16 rounding.
struct Harness {
    // The members are initialised before this body runs, so the model is loaded and the session
    // already owns a cache. That cache is freed before a new one is set up in its place. The 2048
    // positions given here are the n_ctx that the refusal lines in BuildersRefuseWhatDoesNotFit
    // quote, so the two change together.
    Harness() {
        const q::DecoderHparams& d = model.hparams.decoder;
        auralis::kv_cache_free(session.kv);
        EXPECT_TRUE(auralis::kv_init(session.kv, model.devices.primary, 2048, d.n_kv_heads, d.head_dim, d.n_layers,
                                     GGML_TYPE_F32));
    }
    // Must stay the first member: session and model below are references into what it holds, and
    // members are initialised in the order they are declared.
    qf::Loaded loaded{qf::model_description()};
    q::QwenAsrSession& session = *static_cast<q::QwenAsrSession*>(loaded.session());
    const q::QwenAsrModel& model = *static_cast<const q::QwenAsrModel*>(loaded.model());

    // Call before each graph is built, since the builders place their tensors in
    // session.compute_ctx. It renews the context and scheduler but leaves session.kv alone, which
    // lets a step read what an earlier prefill cached. A failing ASSERT returns from this method
    // and not from the test that called it.
    void fresh() {
        ASSERT_EQ(auralis::fresh_compute_context(&session, "test", size_t{16} << 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::session_scheduler(&session, model.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    }

    // The order is fixed: input tensors have no memory to write to until the graph is allocated,
    // and they must be filled before it is computed. Hence the upload comes in as a callback run
    // between the two.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session, model.devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session, graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // The prefill's last logits for ids with the audio rows from `prefix` on.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t prefix,
                               bool flash, bool last_only) {
        fresh();
        // The number of audio rows follows from the data: 192 floats at an output_dim of 16 are 12
        // rows. The suffix is what remains, so 27 ids with a prefix of 9 leave 27 - 9 - 12 = 6.
        const int32_t T = int32_t(ids.size()), T_enc = int32_t(audio.size()) / model.hparams.encoder.output_dim;
        const q::DecoderGraph g = q::decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T,
                                                   T_enc, prefix, T - prefix - T_enc, flash, last_only, 0, 1);
        // ASSERT_NE needs a function returning void, so the failure is recorded with EXPECT_NE and
        // an empty result is returned before the null graph is used.
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] {
            // The uploads below take their byte counts from the tensors, so each host array has to
            // be at least as large as its tensor. For the mask that means T * T half-precision
            // values.
            std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
            auralis::build_prefill_mask(mask.data(), T, T, 0);
            const std::vector<int32_t> positions = count_from<int32_t>(0, T);
            ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
            ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        });
        return GraphRunner::values_of(g.logits);
    }
};

// Maps a random value v to (v + 1) * 140, so -1 gives id 0, 0.5 gives 210 and 1 gives 280, which
// stays below the fixture's vocabulary of 301. The same seed gives the same prompt.
std::vector<int32_t> prompt_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 140.0f));
    return ids;
}

TEST(Qwen3AsrChunks, LayoutOfAClipByItsFrames) {
    // Copies the parameters out, because the temporary Harness and its model are gone at the end
    // of this statement.
    const q::Hparams hp = Harness().model.hparams;
    struct Case {
        int32_t frames, n_chunks, last_frames, last_tokens, valid_tokens;
    };
    // A full chunk of 100 frames is halved three times, rounding up: 50, 25, 13 tokens. So 1000
    // frames give 10 * 13 = 130 tokens, and 1001 frames open an eleventh chunk whose single frame
    // still yields one token, 131 in all. With no frames every count is 0, while chunk_frames
    // stays 100.
    for (const Case& c : std::vector<Case>{{1000, 10, 100, 13, 130}, {1001, 11, 1, 1, 131}, {0, 0, 0, 0, 0}}) {
        const q::ChunkLayout l = q::chunk_layout(c.frames, hp);
        EXPECT_EQ(l.chunk_frames, 100);
        EXPECT_EQ(l.n_chunks, c.n_chunks) << c.frames;
        EXPECT_EQ(l.last_frames, c.last_frames) << c.frames;
        EXPECT_EQ(l.last_tokens, c.last_tokens) << c.frames;
        EXPECT_EQ(l.valid_tokens, c.valid_tokens) << c.frames;
        EXPECT_EQ(l.chunk_tokens, c.frames > 0 ? 13 : 0) << c.frames;
    }
}

TEST(Qwen3AsrChunks, PositionTableWithOneRatePerHalf) {
    // Width 2 leaves one sine and one cosine per row, so the angle is the position itself and the
    // last row is sin 2, cos 2. Spreading the rates over half the width minus one would divide by
    // zero here.
    const std::vector<float> two = q::encoder_positions(2, 3, 10000.0);
    EXPECT_EQ(two, (std::vector<float>{0.0f, 1.0f, std::sin(1.0f), std::cos(1.0f), std::sin(2.0f), std::cos(2.0f)}));
    // An odd width cannot be split into two halves; the table keeps its full size of 3 * 2 values,
    // all zero.
    EXPECT_EQ(q::encoder_positions(3, 2, 10000.0), std::vector<float>(6, 0.0f));
}

TEST(Qwen3AsrGraphs, SubsamplesMoreChunksThanOneGraphTakesLikeTheReference) {
    Harness h;
    h.fresh();
    const int32_t n = 600;
    const size_t per_chunk = size_t(16 * 100);
    const std::vector<float> chunks = random_values(per_chunk * n, 3);
    std::vector<float> out;
    ASSERT_EQ(q::subsample_all(h.session, h.model, chunks, n, out), AURALIS_STATUS_OK);
    ASSERT_EQ(out.size(), size_t(n) * 13 * 16);
    // The first two chunks, the last, and neighbours from further on, so that an offset drifting
    // between one graph and the next shows even when the early chunks agree. Each chunk takes 1600
    // input floats and gives 13 * 16 = 208 output floats, so chunk 512 starts at 106496 in out.
    for (int32_t k : {0, 1, 511, 512, 599}) {
        const qwen3_ref::Values want = qwen3_ref::subsample_chunk(h.model, chunks.data() + size_t(k) * per_chunk);
        const std::vector<float> got(out.begin() + k * 13 * 16, out.begin() + (k + 1) * 13 * 16);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance) << "chunk " << k;
    }
}

TEST(Qwen3AsrGraphs, EncoderMatchesTheReferenceWithEitherAttention) {
    Harness h;
    // Ten full chunks, ten plus a chunk of one frame, and a clip shorter than one chunk.
    for (int32_t frames : {1000, 1001, 37}) {
        // encode_clip is not handed the features; it takes them from the session. Both attention
        // rounds therefore share this input and one reference result.
        h.session.mel = random_values(size_t(16 * frames), uint32_t(frames));
        const qwen3_ref::Values want = qwen3_ref::encoder(h.model, h.session.mel, frames);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, flash " << flash);
            h.session.flash_enc = flash;
            q::RunTimings timings;
            ASSERT_EQ(q::encode_clip(h.session, h.model, q::chunk_layout(frames, h.model.hparams), timings),
                      AURALIS_STATUS_OK);
            EXPECT_EQ(h.session.enc_out.size(), want.size());
            EXPECT_LT(lmref::relative_rms(h.session.enc_out, want), kTolerance);
        }
    }
}

TEST(Qwen3AsrGraphs, PrefillMatchesTheReferenceWhereverTheAudioStands) {
    Harness h;
    const qwen3_ref::Decoder reference = qwen3_ref::decoder(h.model);
    struct Case {
        const char* what;
        int32_t prefix, audio, suffix;
    };
    for (const Case& c :
         std::vector<Case>{{"audio inside", 9, 12, 6}, {"no prefix", 0, 5, 7}, {"no suffix", 4, 6, 0}}) {
        // The span the audio covers gets random ids too, not the audio token's id.
        const std::vector<int32_t> ids = prompt_ids(c.prefix + c.audio + c.suffix, 11);
        const std::vector<float> audio = random_values(size_t(16 * c.audio), 12);
        const qwen3_ref::Values want =
            qwen3_ref::prefill_logits(reference, ids, {audio.begin(), audio.end()}, c.prefix);
        for (bool flash : {true, false}) {
            // One reference answer serves all four combinations: neither flag may change the
            // logits that prefill returns.
            for (bool last_only : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.what << ", flash " << flash << ", last only " << last_only);
                EXPECT_LT(lmref::relative_rms(h.prefill(ids, audio, c.prefix, flash, last_only), want), kTolerance);
            }
        }
    }
}

TEST(Qwen3AsrGraphs, AStepAfterThePrefillEqualsAPrefillOneTokenLonger) {
    Harness h;
    const qwen3_ref::Decoder reference = qwen3_ref::decoder(h.model);
    std::vector<int32_t> ids = prompt_ids(20, 21);
    const std::vector<float> audio = random_values(size_t(16 * 8), 22);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        // Fills the cache for positions 0 to 19: 5 prefix tokens, 8 audio rows and 7 suffix
        // tokens. In the second round the prompt starts again at position 0.
        h.prefill(ids, audio, 5, flash, true);
        h.fresh();
        // The step looks at 1024 cache positions although just 21 are in use once its own token is
        // added, so the mask has to hide the others.
        const q::StepGraph g =
            q::step_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, 1024, flash);
        ASSERT_NE(g.graph, nullptr);
        const int32_t token = 123, position = 20;
        h.compute(g.graph, [&] { upload_step(g, token, position); });
        // The reference has no cache: it runs all 21 tokens at once, and its last logits must
        // equal those of the step at position 20.
        std::vector<int32_t> longer = ids;
        longer.push_back(token);
        const qwen3_ref::Values want = qwen3_ref::prefill_logits(reference, longer, {audio.begin(), audio.end()}, 5);
        const std::vector<float> got = GraphRunner::values_of(g.logits);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        int32_t argmax = -1;
        ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
        EXPECT_EQ(argmax, int32_t(std::max_element(got.begin(), got.end()) - got.begin()));
    }
}

TEST(Qwen3AsrGraphs, BuildersRefuseWhatDoesNotFit) {
    Harness h;
    h.fresh();
    struct Case {
        const char* what;
        int32_t T, T_enc, prefix, suffix;
        const char* line;
    };
    // Each case breaks one rule and keeps the others, so the expected line can come from one check
    // alone. For example 5 + 10 + 2985 = 3000 adds up but exceeds the cache, while 5 + 10 + 5 = 20
    // fits but is not 30.
    const std::vector<Case> cases = {
        {"a prompt longer than the cache", 3000, 10, 5, 2985, "T_prompt=3000 exceeds kv_cache.n_ctx=2048"},
        {"parts that do not add up", 30, 10, 5, 5, "prefix_len(5) + T_enc(10) + suffix_len(5) != T_prompt(30)"},
        {"no audio", 30, 0, 5, 25, "invalid arg (T_prompt=30, T_enc=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case, so that a line logged for an earlier case cannot satisfy this
        // one.
        log_capture::LogCapture log;
        const q::DecoderGraph g = q::decoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams,
                                                   h.session.kv, c.T, c.T_enc, c.prefix, c.suffix, true, true, 0, 1);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, std::string("qwen3_asr decoder: ") + c.line)) << log.all();
    }
    log_capture::LogCapture log;
    EXPECT_EQ(q::step_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, 4096, true).graph,
              nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "qwen3_asr step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048")) << log.all();
    // A layout of no frames has no chunks, which leaves the encoder nothing to build.
    EXPECT_EQ(q::encoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams,
                               q::chunk_layout(0, h.model.hparams), true)
                  .graph,
              nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "qwen3_asr encoder: invalid arg")) << log.all();
}

}  // namespace
