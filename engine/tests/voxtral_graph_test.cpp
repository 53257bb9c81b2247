// The Voxtral graphs on the CPU against a plain double-precision reference
// of the same math on random weights: the encoder and projector of one
// window (fused and soft-max attention), the single-shot prefill with the
// audio rows in place, the chunked prefill for several chunk sizes, the
// step, the segments of a chunk, the dump taps and the builders' refusals;
// the batched encoder, prefill and step per window and per sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_decoder.h"
#include "arch/voxtral/voxtral_encoder.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_prefill.h"
#include "attention_reference.h"
#include "audio_llm_reference.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "causal_lm_fixture.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;
namespace vx = auralis::voxtral;
using ref::Values;

// Errors relative to the reference's size (root mean square).
constexpr double kTolerance = 1e-4;

// The exact form with the error function, not the tanh approximation: gelu(1) = 0.5 * (1 + 0.6827)
// = 0.8413.
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

Values gelu_all(Values x) {
    for (double& d : x) d = gelu(d);
    return x;
}

// x [L, C_in] frame-major through a kernel-3 convolution with padding 1 →
// [L / stride, C_out], then exact GELU.
Values conv_gelu(const Values& x, int64_t L, int64_t C_in, const Values& k, const Values& bias, int64_t stride) {
    // The output length for padding 1 and kernel 3: 16 frames give 15 / 1 + 1 = 16 at stride 1 and
    // 15 / 2 + 1 = 8 at stride 2.
    const int64_t C_out = int64_t(bias.size()), L_out = (L - 1) / stride + 1;
    Values y(size_t(L_out * C_out));
    for (int64_t t = 0; t < L_out; ++t) {
        for (int64_t o = 0; o < C_out; ++o) {
            double s = bias[size_t(o)];
            for (int64_t c = 0; c < C_in; ++c) {
                for (int64_t j = 0; j < 3; ++j) {
                    // The kernel is centred on t * stride. At t = 0 the first tap falls on frame
                    // -1 and is skipped, which is the same as padding with zeros; at stride 2 and
                    // t = 7 the taps read frames 13, 14 and 15.
                    const int64_t src = t * stride + j - 1;
                    // Weights are stored tap first, then input channel, then output channel,
                    // matching the {3, C_in, C_out} shape of the tensor. The kernel is applied
                    // without flipping.
                    if (src >= 0 && src < L) s += k[size_t((o * C_in + c) * 3 + j)] * x[size_t(src * C_in + c)];
                }
            }
            y[size_t(t * C_out + o)] = gelu(s);
        }
    }
    return y;
}

// The length comes from x, so y must hold at least as many values.
void add_into(Values& x, const Values& y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// One window's audio embeddings [A, H] from its frames [2P, M].
Values encoder_reference(const vx::Weights& w, const vx::Hparams& h, const std::vector<float>& mel) {
    using lmref::values;
    const int64_t M = h.enc_num_mel_bins, D = h.enc_d_model, P = h.enc_max_source_positions;
    Values x(mel.begin(), mel.end());
    // The first convolution keeps the 2P frames and the second halves them to P, which is what
    // lets the position table of P rows be added element by element.
    x = conv_gelu(x, 2 * P, M, values(w.enc_conv0_w), values(w.enc_conv0_b), 1);
    x = conv_gelu(x, 2 * P, D, values(w.enc_conv1_w), values(w.enc_conv1_b), 2);
    add_into(x, values(w.enc_pos_emb));
    for (const vx::EncoderLayerWeights& b : w.enc_blocks) {
        // A null bias tensor stands for a layer without bias and is passed on as a null pointer,
        // as the key projection does below.
        const auto lin = [&](const ggml_tensor* wt, const ggml_tensor* bt, const Values& in, int64_t n_in,
                             int64_t n_out) {
            const Values bias = values(bt);
            return ref::linear(values(wt), bt != nullptr ? &bias : nullptr, in, n_in, n_out);
        };
        const Values nb = values(b.norm_attn_b), fb = values(b.norm_ffn_b);
        // Each block normalizes before attention and before the feed-forward part, and adds the
        // result to the values from before the norm. The second norm therefore sees x with the
        // attention output already added.
        const Values n1 = ref::layer_norm(x, values(b.norm_attn_w), &nb, D);
        const auto& a = b.attention;
        const Values att = ref::multi_head_attention(lin(a.q_w, a.q_b, n1, D, D), lin(a.k_w, nullptr, n1, D, D),
                                                     lin(a.v_w, a.v_b, n1, D, D), D, h.enc_n_heads);
        add_into(x, lin(a.out_w, a.out_b, att, D, D));
        const Values n2 = ref::layer_norm(x, values(b.norm_ffn_w), &fb, D);
        const int64_t F = h.enc_ffn_dim;
        add_into(x, lin(b.fc2_w, b.fc2_b, gelu_all(lin(b.fc1_w, b.fc1_b, n2, D, F)), F, D));
    }
    const Values pb = values(w.enc_ln_post_b);
    x = ref::layer_norm(x, values(w.enc_ln_post_w), &pb, D);
    const int64_t I = h.proj_input_dim, H = h.dec_hidden_size;
    // Frames are joined without moving data: x is frame-major, so reading its 8 * 16 values as
    // rows of 64 puts four consecutive positions in each row and leaves 2 rows. Neither projector
    // matrix has a bias.
    return ref::linear(values(w.proj_linear_2), nullptr,
                       gelu_all(ref::linear(values(w.proj_linear_1), nullptr, x, I, H)), H, H);
}

// A random-weight model whose session caches keys and values in F32, so
// that the comparison sees the graphs' arithmetic and not the F16 rounding.
struct Harness {
    // Members are built in the order they are declared: the description needs the geometry, the
    // loaded model needs the description, and the session and model references need the loaded
    // model. They are bound before this body runs.
    explicit Harness(const vf::Geometry& geometry = {})
        : g(geometry), description(vf::model_description(g)), loaded(description) {
        const vx::Hparams& h = model.hparams;
        // The cache that came with the session is released before a new one takes its place. Its
        // 1024 positions are also the window used by step and the limit quoted in the refusal
        // messages, so the three change together.
        auralis::kv_cache_free(session.kv);
        EXPECT_TRUE(auralis::kv_init(session.kv, model.devices.primary, 1024, h.dec_n_kv_heads, h.dec_head_dim,
                                     h.dec_n_layers, GGML_TYPE_F32));
    }
    vf::Geometry g;
    fixture::ModelSpec description;
    vf::Loaded loaded;
    // The casts depend on the description being loaded as a Voxtral model. Both references point
    // into loaded and are valid only as long as it is.
    vx::VoxtralSession& session = *static_cast<vx::VoxtralSession*>(loaded.session());
    const vx::VoxtralModel& model = *static_cast<const vx::VoxtralModel*>(loaded.model());

    // Called before each graph is built, because the builders place their tensors in the session's
    // compute context. The context is given 32 MiB, and the graph size of 16384 is the one compute
    // passes on as well.
    void fresh() {
        ASSERT_EQ(auralis::fresh_compute_context(&session, "test", size_t{32} << 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::session_scheduler(&session, model.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    }

    // The order is fixed: the input tensors have no memory until the graph is allocated, so the
    // upload is a callback run between allocation and computation. A failed ASSERT returns from
    // this function only, and the caller carries on.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session, model.devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session, graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    std::vector<float> encode(const std::vector<float>& mel, bool flash) {
        fresh();
        const int32_t frames = 2 * model.hparams.enc_max_source_positions;
        const vx::EncoderGraph e = vx::encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, flash);
        EXPECT_NE(e.graph, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded by
        // the EXPECT above and the null graph is left here.
        if (e.graph == nullptr) return {};
        // The byte count comes from the tensor, so mel must hold at least frames * mels values,
        // 256 for the default geometry.
        compute(e.graph, [&] { ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in)); });
        EXPECT_STREQ(ggml_get_name(e.out), "proj.out");
        EXPECT_STREQ(ggml_get_name(e.enc_out), "enc.out");
        EXPECT_EQ(e.block_outs.size(), model.weights.enc_blocks.size());
        return GraphRunner::values_of(e.out);
    }

    // The single-shot prefill's last logits; the cache holds the prompt after.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, bool flash,
                               bool last_only) {
        fresh();
        // The number of audio rows follows from the data, one row per hidden width. The audio
        // begins after the three leading prompt tokens, and the rest is suffix: 9 tokens with 4
        // rows leave 9 - 3 - 4 = 2.
        const int32_t T = int32_t(ids.size()), n_audio = int32_t(audio.size()) / model.hparams.dec_hidden_size;
        const auralis::LmPrefillGraph p =
            vx::prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, n_audio, 3,
                              T - 3 - n_audio, flash, last_only);
        EXPECT_NE(p.graph, nullptr);
        if (p.graph == nullptr) return {};
        compute(p.graph, [&] {
            // The uploads copy raw bytes, so the host types have to be those of the tensors:
            // 32-bit ids and positions, float audio rows and a half-float mask. The mask is T by T
            // with nothing in the cache before it.
            std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
            auralis::build_prefill_mask(mask.data(), T, T, 0);
            const std::vector<int32_t> positions = count_from<int32_t>(0, T);
            ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ggml_nbytes(p.input_ids));
            ggml_backend_tensor_set(p.audio, audio.data(), 0, ggml_nbytes(p.audio));
            ggml_backend_tensor_set(p.positions, positions.data(), 0, ggml_nbytes(p.positions));
            ggml_backend_tensor_set(p.attn_mask, mask.data(), 0, ggml_nbytes(p.attn_mask));
        });
        // The graph writes keys and values but cannot move these host-side counters, so they are
        // set by hand to the T positions now filled.
        session.kv.n_used = session.kv.n_valid = T;
        EXPECT_STREQ(ggml_get_name(p.logits), "dec.logits_raw");
        return GraphRunner::values_of(p.logits);
    }

    // One step of `token` at `position` over the cache written before.
    std::vector<float> step(int32_t token, int32_t position) {
        fresh();
        // The window is the whole cache, whatever the prompt length. The position must be the
        // number of tokens already cached, since that is where the new token belongs.
        const auralis::LmSingleStepGraph s =
            vx::step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, 1024, true);
        EXPECT_NE(s.graph, nullptr);
        if (s.graph == nullptr) return {};
        compute(s.graph, [&] { upload_step(s, token, position); });
        return GraphRunner::values_of(s.logits);
    }

    // The reference reads its weights back from the loaded model rather than from the description,
    // so both sides of a comparison start from the same numbers.
    lmref::Decoder decoder() const {
        const vx::Hparams& h = model.hparams;
        lmref::Decoder r;
        // Matched by position with the fields of the reference geometry.
        r.geometry = {h.dec_hidden_size,       h.dec_n_heads,  h.dec_n_kv_heads, h.dec_head_dim,
                      h.dec_intermediate_size, h.rms_norm_eps, h.rope_theta};
        for (const auto& layer : model.weights.dec_blocks) r.blocks.push_back(lmref::block_values(layer));
        r.embedding = lmref::values(model.weights.dec_token_embd);
        r.output_norm = lmref::values(model.weights.dec_output_norm);
        r.head = lmref::values(model.weights.dec_output);
        return r;
    }

    // bos [INST] [BEGIN_AUDIO], n_audio placeholders, [/INST] [TRANSCRIBE].
    std::vector<int32_t> prompt(int32_t n_audio) const {
        // The three leading tokens are why the audio starts at index 3 throughout these tests. A
        // prompt is n_audio + 5 tokens long, and the placeholders hold the places that the audio
        // rows take over.
        std::vector<int32_t> ids{model.bos_id, model.inst_id, model.begin_audio_id};
        ids.insert(ids.end(), size_t(n_audio), model.hparams.audio_token_id);
        ids.insert(ids.end(), {model.inst_end_id, model.transcription_id});
        return ids;
    }
};

// Both attention paths are held to the same reference, each with a newly loaded model whose
// weights are equal because the seed is.
TEST(VoxtralGraphs, EncoderAndProjectorMatchTheReference) {
    for (bool flash : {true, false}) {
        Harness h;
        const std::vector<float> mel = random_values(size_t(16 * 16), 11, 2.0f);
        const Values want = encoder_reference(h.model.weights, h.model.hparams, mel);
        EXPECT_LT(lmref::relative_rms(h.encode(mel, flash), want), kTolerance) << "flash " << flash;
    }
}

TEST(VoxtralGraphs, EncoderTakesExactlyTwoFramesPerPosition) {
    Harness h;
    struct Case {
        int32_t frames;
        const char* message;
    };
    // A null message marks the accepted count. 14 and 18 are valid even counts that give 7 and 9
    // positions instead of 8, while 17 and 0 are refused as counts, with another message.
    for (const Case& c : std::vector<Case>{{16, nullptr},
                                           {14, "T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"},
                                           {18, "T_enc=9 != max_source_positions=8"},
                                           {17, "invalid n_mel_frames=17 (must be positive even)"},
                                           {0, "invalid n_mel_frames=0"}}) {
        h.fresh();
        // Opened after fresh, so that it captures the builder's lines and not those of the setup.
        log_capture::LogCapture log;
        const vx::EncoderGraph e =
            vx::encoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, c.frames, true);
        EXPECT_EQ(e.graph != nullptr, c.message == nullptr) << c.frames;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        }
    }
}

TEST(VoxtralGraphs, PrefillMatchesTheReferenceWithTheAudioInPlace) {
    Harness h;
    const int32_t n_audio = 4;
    const std::vector<int32_t> ids = h.prompt(n_audio);
    const std::vector<float> audio = random_values(size_t(n_audio * 16), 21);
    const Values want = lmref::prefill_logits(h.decoder(), ids, Values(audio.begin(), audio.end()), 3);
    for (bool flash : {true, false}) {
        // The four combinations share one expected result: last_only and the attention path may
        // change how the logits are computed but not their values.
        for (bool last_only : {true, false}) {
            EXPECT_LT(lmref::relative_rms(h.prefill(ids, audio, flash, last_only), want), kTolerance)
                << "flash " << flash << " last_only " << last_only;
        }
    }
}

// Checks that the step reads the cache correctly: the prefill fills positions 0 to 6, the step
// adds position 7, and the reference runs the whole 8-token sequence from the start without a
// cache.
TEST(VoxtralGraphs, StepContinuesThePrefill) {
    Harness h;
    const int32_t n_audio = 2;
    std::vector<int32_t> ids = h.prompt(n_audio);
    const std::vector<float> audio = random_values(size_t(n_audio * 16), 23);
    const int32_t next = vf::word_id(" hi");
    // Run for the cache it leaves behind; the logits are not needed.
    h.prefill(ids, audio, true, true);
    // The position is taken before the token is appended, while ids.size() is still 7.
    const std::vector<float> got = h.step(next, int32_t(ids.size()));
    ids.push_back(next);
    const Values want = lmref::prefill_logits(h.decoder(), ids, Values(audio.begin(), audio.end()), 3);
    EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
}

// The single-shot graph is the reference here. The 11 tokens split into eleven chunks of 1, into 4
// + 4 + 3, and into 7 + 4, so that chunks lie wholly inside a segment as well as across its
// borders.
TEST(VoxtralGraphs, ChunkedPrefillEqualsTheSingleShot) {
    Harness h;
    const int32_t n_audio = 6;  // three windows
    const std::vector<int32_t> ids = h.prompt(n_audio);
    const std::vector<float> audio = random_values(size_t(n_audio * 16), 25);
    const std::vector<float> single = h.prefill(ids, audio, true, true);
    const Values want(single.begin(), single.end());
    // The chunked prefill gets no audio argument and takes the rows from the session, so they must
    // be set before the call.
    h.session.audio_embeddings = audio;
    for (int32_t chunk : {1, 4, 7}) {
        std::vector<float> logits;
        ASSERT_EQ(vx::prefill_chunked(h.session, h.model, ids, {3, n_audio}, chunk, logits), AURALIS_STATUS_OK);
        EXPECT_LT(lmref::relative_rms(logits, want), kTolerance) << "chunks of " << chunk;
        // The count is 11 after each chunk size and does not add up, so each call has to begin
        // again at position 0.
        EXPECT_EQ(h.session.kv.n_used, int32_t(ids.size()));
    }
}

// A chunk covers positions n_past up to n_past + T_chunk, and the audio covers start up to start +
// count. The segments are the parts of the chunk before, inside and after the audio, and they sum
// to T_chunk.
TEST(VoxtralGraphs, ChunkSegments) {
    struct Case {
        int32_t n_past, T_chunk, start, count;
        vx::ChunkSegments want;
    };
    // In the second case the chunk covers 2048 to 3754 and the audio ends before 3753, so 3753 -
    // 2048 = 1705 positions are audio and 2 are suffix. In the last case the chunk covers 7 to 10
    // and the audio ends before 9, which leaves 2 and 2.
    const std::vector<Case> cases{
        {0, 2048, 3, 3750, {3, 2045, 0}}, {2048, 1707, 3, 3750, {0, 1705, 2}},
        {0, 1, 3, 6, {1, 0, 0}},          {4, 1, 3, 6, {0, 1, 0}},
        {9, 1, 3, 6, {0, 0, 1}},          {0, 11, 3, 6, {3, 6, 2}},
        {7, 4, 3, 6, {0, 2, 2}},
    };
    for (const Case& c : cases) {
        const vx::ChunkSegments s = vx::chunk_segments(c.n_past, c.T_chunk, {c.start, c.count});
        EXPECT_EQ(s.n_prefix, c.want.n_prefix) << c.n_past << "+" << c.T_chunk;
        EXPECT_EQ(s.n_audio, c.want.n_audio) << c.n_past << "+" << c.T_chunk;
        EXPECT_EQ(s.n_suffix, c.want.n_suffix) << c.n_past << "+" << c.T_chunk;
    }
}

TEST(VoxtralGraphs, ChunkInputsFollowItsSegments) {
    Harness h;
    struct Case {
        int32_t prefix, audio, suffix;
        bool ids, enc;
    };
    // An input exists only if some segment uses it: ids for a prefix or suffix, audio rows for an
    // audio segment. Code that uploads has to check for null, since a chunk wholly inside the
    // audio has no ids and one outside it has no audio.
    for (const Case& c : std::vector<Case>{{0, 4, 0, false, true}, {2, 0, 2, true, false}, {1, 2, 1, true, true}}) {
        h.fresh();
        const vx::ChunkGraph g = vx::chunk_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv,
                                                 4, 8, c.prefix, c.audio, c.suffix, true, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.input_ids != nullptr, c.ids);
        EXPECT_EQ(g.enc_out != nullptr, c.enc);
        EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw");
    }
}

// A refusal is a null graph and a logged line, and nothing is computed. The log text is matched as
// a part of the output, so several cases give just the piece that tells them apart.
TEST(VoxtralGraphs, BuildersRefuseSegmentsThatDoNotSum) {
    Harness h;
    struct Case {
        const char* what;
        std::function<ggml_cgraph*(ggml_context*)> build;
        const char* message;
    };
    const auto& m = h.model;
    auto& kv = h.session.kv;
    // Each case breaks one rule and keeps the others. For 9 tokens, 3 + 4 + 1 = 8 is one short and
    // 3 + 4 + 3 = 10 one long; 3 + 4 + 1993 = 2000 adds up, so that only the cache limit of 1024
    // can refuse it. The chunk of 4 + 0 + 0 likewise fails on its window alone.
    const std::vector<Case> cases{
        {"prefill one short",
         [&](ggml_context* c) { return vx::prefill_graph(c, m.weights, m.hparams, kv, 9, 4, 3, 1, true, true).graph; },
         "voxtral decoder: prefix_len(3) + T_enc(4) + suffix_len(1) != T_prompt(9)"},
        {"prefill one long",
         [&](ggml_context* c) { return vx::prefill_graph(c, m.weights, m.hparams, kv, 9, 4, 3, 3, true, true).graph; },
         "prefix_len(3) + T_enc(4) + suffix_len(3) != T_prompt(9)"},
        {"prefill past the cache",
         [&](ggml_context* c) {
             return vx::prefill_graph(c, m.weights, m.hparams, kv, 2000, 4, 3, 1993, true, true).graph;
         },
         "exceeds kv_cache.n_ctx=1024"},
        {"chunk of bad sums",
         [&](ggml_context* c) { return vx::chunk_graph(c, m.weights, m.hparams, kv, 4, 8, 1, 1, 1, true, true).graph; },
         "voxtral decoder: chunk segments 1+1+1 != T_chunk(4)"},
        {"chunk past its window",
         [&](ggml_context* c) { return vx::chunk_graph(c, m.weights, m.hparams, kv, 4, 3, 4, 0, 0, true, true).graph; },
         "voxtral decoder: invalid chunk (T_chunk=4 max_n_kv=3)"},
        {"chunk past the cache",
         [&](ggml_context* c) {
             return vx::chunk_graph(c, m.weights, m.hparams, kv, 4, 2048, 4, 0, 0, true, true).graph;
         },
         "voxtral decoder: max_n_kv=2048 exceeds kv_cache.n_ctx=1024"},
        {"step past the cache",
         [&](ggml_context* c) { return vx::step_graph(c, m.weights, m.hparams, kv, 2048, true).graph; },
         "voxtral step"},
    };
    for (const Case& c : cases) {
        // Each builder gets a new context, so tensors made before one refusal are not carried into
        // the next case.
        h.fresh();
        log_capture::LogCapture log;
        EXPECT_EQ(c.build(h.session.compute_ctx), nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.all();
    }
}

// Pins the names by which intermediate values are found. The graph is only built, not run. With
// one layer the first and the last block are the same, so both taps carry the name of block 0.
TEST(VoxtralGraphs, PrefillTapsForOneAndTwoLayers) {
    for (int64_t layers : {1, 2}) {
        vf::Geometry g;
        g.dec_layers = layers;
        Harness h(g);
        h.fresh();
        const auralis::LmPrefillGraph p = vx::prefill_graph(h.session.compute_ctx, h.model.weights, h.model.hparams,
                                                            h.session.kv, 7, 2, 3, 2, true, false);
        ASSERT_NE(p.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(p.block0), "dec.block.0.out");
        EXPECT_STREQ(ggml_get_name(p.block_last), layers == 1 ? "dec.block.0.out" : "dec.block.1.out");
        EXPECT_STREQ(ggml_get_name(p.spliced), "dec.audio_injected");
        EXPECT_STREQ(ggml_get_name(p.out_before_head), "dec.out_before_head");
    }
}

// Two sequences of a batch: prompts with 2 and 4 audio rows in a batched
// F32 cache of 64 positions.
struct BatchedDecode {
    // Works on a cache of its own, apart from the harness's, with the session and model borrowed
    // from the harness, which must outlive it. The prompts differ in length on purpose of the
    // comparison: 2 audio rows give 7 tokens and 4 give 9, so the shorter one shares a batch with
    // a longer one.
    explicit BatchedDecode(Harness& harness) : h(harness) {
        const vx::Hparams& hp = h.model.hparams;
        EXPECT_TRUE(auralis::ensure_lm_kv_batched(kv, h.model.devices.primary, kPositions, 2, hp.dec_n_kv_heads,
                                                  hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F32, "test"));
        for (int32_t s = 0; s < 2; ++s) {
            ids[s] = h.prompt(2 + 2 * s);
            audio[s] = random_values(size_t((2 + 2 * s) * hp.dec_hidden_size), 31 + uint32_t(s));
        }
    }
    ~BatchedDecode() { auralis::kv_cache_free(kv.cache); }

    static constexpr int32_t kPositions = 64;
    Harness& h;
    auralis::LmBatchedKv kv;
    std::vector<int32_t> ids[2];
    std::vector<float> audio[2];

    // The reference runs each sequence alone, so a match also shows that neither the other
    // sequence nor the filling of the shorter prompt leaks into its logits.
    Values want(int32_t s, const std::vector<int32_t>& tokens) const {
        return lmref::prefill_logits(h.decoder(), tokens, Values(audio[s].begin(), audio[s].end()), 3);
    }

    // The logits [V, 2] and argmax of the batched prefill.
    std::vector<float> prefill(std::vector<int32_t>& argmax) {
        std::vector<auralis::BatchedPromptClip> clips(2);
        // The clips hold pointers to the prompts and audio rows, which must stay in place while
        // the batch is put together. The 3 is where the audio starts.
        for (size_t s = 0; s < 2; ++s) clips[s] = {true, &ids[s], 3, &audio[s]};
        const auralis::BatchedPrompts p = auralis::batched_prompts(clips, h.model.hparams.dec_hidden_size);
        h.fresh();
        // The 4 is the larger of the two audio row counts and the 2 is the number of sequences the
        // cache was made for.
        const auralis::LmBatchedPrefillGraph g = vx::prefill_graph_batched(h.session.compute_ctx, h.model.weights,
                                                                           h.model.hparams, kv.cache, p.T, 4, 2, true);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        h.compute(g.graph, [&] { auralis::upload_lm_batched_prompts(g, p); });
        // Sized before the read, which writes as many bytes as the tensor has straight into the
        // vector.
        argmax.resize(2);
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
        return GraphRunner::values_of(g.logits);
    }

    // The logits [V, 2] of one batched step of `tokens` after each prompt.
    std::vector<float> step(const std::vector<int32_t>& tokens) {
        h.fresh();
        const auralis::LmBatchedStepGraph g = vx::step_graph_batched(h.session.compute_ctx, h.model.weights,
                                                                     h.model.hparams, kv.cache, kPositions, 2, true);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        // Each sequence goes on from its own prompt length, 7 and 9, and not from a common batch
        // length.
        const std::vector<int32_t> positions{int32_t(ids[0].size()), int32_t(ids[1].size())};
        // The same numbers as 64-bit integers, the type of the tensor that names the cache row
        // each sequence writes.
        const std::vector<int64_t> rows(positions.begin(), positions.end());
        std::vector<ggml_fp16_t> mask(size_t(kPositions) * 2);
        for (int32_t s = 0; s < 2; ++s) {
            for (int32_t k = 0; k < kPositions; ++k) {
                // Zero leaves a position visible and minus infinity removes it. The comparison
                // includes the position itself, because the step writes its own key and value
                // there before attending. Sequence 0 sees rows 0 to 7 and sequence 1 rows 0 to 9,
                // so whatever the cache holds beyond that has no effect.
                mask[size_t(s * kPositions + k)] = ggml_fp32_to_fp16(k <= positions[size_t(s)] ? 0.0f : -INFINITY);
            }
        }
        h.compute(g.graph, [&] {
            ggml_backend_tensor_set(g.ids, tokens.data(), 0, ggml_nbytes(g.ids));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.kv_rows, rows.data(), 0, ggml_nbytes(g.kv_rows));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        });
        return GraphRunner::values_of(g.logits);
    }
};

// The first dimension of a ggml tensor is contiguous, so one sequence's or window's values are a
// single run: with 32 rows, column 1 is elements 32 to 63. The matrix must hold at least (c + 1) *
// rows values.
std::vector<float> column(const std::vector<float>& matrix, size_t rows, size_t c) {
    return {matrix.begin() + ptrdiff_t(c * rows), matrix.begin() + ptrdiff_t((c + 1) * rows)};
}

TEST(VoxtralBatchedGraphs, EncoderGivesEveryWindowItsReference) {
    Harness h;
    // A window is 16 frames of 16 bands going in, and 2 audio tokens of width 16 coming out.
    const size_t window = 16 * 16, rows = size_t(2 * 16);
    const std::vector<float> mel = random_values(3 * window, 41, 2.0f);
    h.fresh();
    const vx::EncoderBatchedGraph e =
        vx::encoder_graph_batched(h.session.compute_ctx, h.model.weights, h.model.hparams, 16, 3, true);
    ASSERT_NE(e.graph, nullptr);
    h.compute(e.graph, [&] { ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in)); });
    EXPECT_STREQ(ggml_get_name(e.out), "proj.out.batched");
    const std::vector<float> out = GraphRunner::values_of(e.out);
    ASSERT_EQ(out.size(), 3 * rows);
    for (size_t j = 0; j < 3; ++j) {
        // Cuts out the same frames the batch saw, 256 to 511 for window 1. The windows hold
        // different random values, so results in the wrong order would not match.
        const std::vector<float> frames(mel.begin() + ptrdiff_t(j * window), mel.begin() + ptrdiff_t((j + 1) * window));
        EXPECT_LT(
            lmref::relative_rms(column(out, rows, j), encoder_reference(h.model.weights, h.model.hparams, frames)),
            kTolerance)
            << "window " << j;
    }
}

TEST(VoxtralBatchedGraphs, EncoderRefusals) {
    Harness h;
    struct Case {
        int32_t frames, windows;
        bool flash;
        const char* message;
    };
    // The batched encoder has no soft-max path, so asking for it is refused, as are zero windows
    // and an odd frame count. 14 frames pass that argument check and are refused by the position
    // count instead.
    for (const Case& c : std::vector<Case>{
             {16, 2, false, "voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=2, use_flash=0)"},
             {16, 0, true, "invalid arg (n_mel_frames=16, n_chunks=0, use_flash=1)"},
             {17, 2, true, "invalid arg (n_mel_frames=17"},
             {14, 2, true, "voxtral encoder(batched): T_enc=7 != max_source_positions=8"}}) {
        h.fresh();
        log_capture::LogCapture log;
        const vx::EncoderBatchedGraph e = vx::encoder_graph_batched(h.session.compute_ctx, h.model.weights,
                                                                    h.model.hparams, c.frames, c.windows, c.flash);
        EXPECT_EQ(e.graph, nullptr) << c.message;
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

TEST(VoxtralBatchedGraphs, PrefillAndStepMatchTheReferencePerSequence) {
    Harness h;
    BatchedDecode b(h);
    const size_t V = size_t(h.model.hparams.vocab_size);
    std::vector<int32_t> argmax;
    const std::vector<float> logits = b.prefill(argmax);
    ASSERT_EQ(logits.size(), 2 * V);
    std::vector<int32_t> next(2);
    for (int32_t s = 0; s < 2; ++s) {
        const std::vector<float> got = column(logits, V, size_t(s));
        EXPECT_LT(lmref::relative_rms(got, b.want(s, b.ids[s])), kTolerance) << "sequence " << s;
        // The argmax is computed inside the graph, so it is compared with the largest logit found
        // on the host.
        EXPECT_EQ(argmax[size_t(s)], int32_t(std::max_element(got.begin(), got.end()) - got.begin())) << s;
        // The two sequences go on with different words, so that swapped tokens or cache rows would
        // show in the logits.
        next[size_t(s)] = vf::word_id(s == 0 ? " hi" : " salut");
    }
    const std::vector<float> stepped = b.step(next);
    ASSERT_EQ(stepped.size(), 2 * V);
    for (int32_t s = 0; s < 2; ++s) {
        // A copy, so that the stored prompts, whose sizes give the step its positions, stay
        // unchanged.
        std::vector<int32_t> tokens = b.ids[s];
        tokens.push_back(next[size_t(s)]);
        EXPECT_LT(lmref::relative_rms(column(stepped, V, size_t(s)), b.want(s, tokens)), kTolerance) << s;
    }
}

TEST(VoxtralBatchedGraphs, DecoderRefusals) {
    Harness h;
    BatchedDecode b(h);
    const auto& m = h.model;
    const auralis::LmKvCache& kv = b.kv.cache;
    struct Case {
        const char* what;
        std::function<ggml_cgraph*(ggml_context*)> build;
        const char* message;
    };
    // The cases of one builder share a message, so the test tells which builder refused but not
    // which argument was at fault.
    const char* prefill_line = "voxtral prefill(batched): invalid arg";
    const char* step_line = "voxtral step(batched): invalid arg";
    // The cache was made for 2 sequences of 64 positions. Each case changes one argument from an
    // accepted set: attention without the fused path, 3 sequences, or 65 positions, one more than
    // there are.
    const std::vector<Case> cases{
        {"prefill without flash",
         [&](ggml_context* c) { return vx::prefill_graph_batched(c, m.weights, m.hparams, kv, 9, 4, 2, false).graph; },
         prefill_line},
        {"prefill for another count",
         [&](ggml_context* c) { return vx::prefill_graph_batched(c, m.weights, m.hparams, kv, 9, 4, 3, true).graph; },
         prefill_line},
        {"prefill above the cache",
         [&](ggml_context* c) { return vx::prefill_graph_batched(c, m.weights, m.hparams, kv, 65, 4, 2, true).graph; },
         prefill_line},
        {"step without flash",
         [&](ggml_context* c) { return vx::step_graph_batched(c, m.weights, m.hparams, kv, 64, 2, false).graph; },
         step_line},
        {"step for another count",
         [&](ggml_context* c) { return vx::step_graph_batched(c, m.weights, m.hparams, kv, 64, 3, true).graph; },
         step_line},
        {"step above the cache",
         [&](ggml_context* c) { return vx::step_graph_batched(c, m.weights, m.hparams, kv, 65, 2, true).graph; },
         step_line},
    };
    for (const Case& c : cases) {
        h.fresh();
        log_capture::LogCapture log;
        EXPECT_EQ(c.build(h.session.compute_ctx), nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.all();
    }
}

}  // namespace
