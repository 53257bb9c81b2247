// The FunASR-Nano graphs on the CPU against a plain double-precision
// reference of the same math on random weights: the encoder (scaled input
// plus positions from 1, the SAN-M stack) and the names of its stages, the
// adaptor with and without blocks, the audio token count, the prefill with
// the audio rows spliced in (or none), the step against a prefill one token
// longer, and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_decoder.h"
#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "audio_llm_reference.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/sanm/sinusoid_positions.h"
#include "causal_lm_fixture.h"
#include "funasr_nano_fixture.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"

namespace {

namespace ff = funasr_nano_fixture;
namespace fn = auralis::funasr_nano;
using ref::Values;

// Errors relative to the reference's size (root mean square).
constexpr double kTolerance = 1e-4;

// A random-weight model whose session caches keys and values in F32, so
// that the comparison sees the graphs' arithmetic and not the F16 rounding.
struct Harness {
    // The member initialisers run in declaration order: the geometry first, then the file
    // description built from it, then the loaded model. Keep the members below in that order,
    // since loaded reads description and both references read loaded.
    explicit Harness(const ff::Geometry& geometry = {})
        : g(geometry), description(ff::model_description(g)), loaded(description) {
        const fn::DecoderHparams& d = model.hparams.decoder;
        // The session's own cache is released before another is set up in its place. The new one
        // has 2048 rows, the limit that the refusal tests at the end expect to read in the log.
        auralis::kv_cache_free(session.kv);
        EXPECT_TRUE(auralis::kv_init(session.kv, model.devices.primary, 2048, d.n_kv_heads, d.head_dim, d.n_layers,
                                     GGML_TYPE_F32));
    }
    ff::Geometry g;
    fixture::ModelSpec description;
    ff::Loaded loaded;
    // Both references point at objects reached through loaded, so they are valid only while this
    // harness lives. The casts are unchecked and rely on the fixture building a FunASR-Nano file.
    fn::FunAsrNanoSession& session = *static_cast<fn::FunAsrNanoSession*>(loaded.session());
    const fn::FunAsrNanoModel& model = *static_cast<const fn::FunAsrNanoModel*>(loaded.model());

    // Prepares the session for building one graph, with 32 MiB (32 shifted left by 20 bits) for
    // tensor and graph records. Each graph computed in this file is built after its own call. A
    // failed ASSERT leaves only this function, so the caller runs on with the test already marked
    // as failed.
    void fresh() {
        ASSERT_EQ(auralis::fresh_compute_context(&session, "test", size_t{32} << 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::session_scheduler(&session, model.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    }

    // Runs a built graph in three steps whose order matters: the input tensors have no memory
    // until the graph is allocated, so upload is a callback run between allocation and
    // computation. If the allocation fails, upload is not called.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session, model.devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session, graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // Takes T rows of raw features laid end to end and returns the encoder's output, also flat.
    // Scaling is left to the graph, so callers must not scale the features first.
    std::vector<float> encode(const std::vector<float>& features, int32_t T) {
        fresh();
        const fn::EncoderGraph e = fn::funasr_nano_encoder_graph(session.compute_ctx, model.weights, model.hparams, T);
        EXPECT_NE(e.graph, nullptr);
        // ASSERT macros cannot be used in a function that returns a value, and EXPECT does not
        // stop it. This return keeps the null graph from being used below; the test has failed by
        // then.
        if (e.graph == nullptr) return {};
        std::vector<float> positions;
        // The positions are as wide as the input features, not as the model, because they are
        // added before the first block changes the width.
        auralis::sinusoid_positions(positions, model.hparams.encoder.d_input, T);
        compute(e.graph, [&] {
            ggml_backend_tensor_set(e.features, features.data(), 0, ggml_nbytes(e.features));
            ggml_backend_tensor_set(e.positions, positions.data(), 0, ggml_nbytes(e.positions));
        });
        return GraphRunner::values_of(e.output);
    }

    // Runs the adaptor alone on T rows of encoder width, so that its error is measured apart from
    // the encoder's. It also checks the output tensor's name on each run.
    std::vector<float> adapt(const std::vector<float>& rows, int32_t T) {
        fresh();
        const fn::AdaptorGraph a = fn::funasr_nano_adaptor_graph(session.compute_ctx, model.weights, model.hparams, T);
        EXPECT_NE(a.graph, nullptr);
        if (a.graph == nullptr) return {};
        compute(a.graph, [&] { ggml_backend_tensor_set(a.input, rows.data(), 0, ggml_nbytes(a.input)); });
        EXPECT_STREQ(ggml_get_name(a.output), "adaptor.out");
        return GraphRunner::values_of(a.output);
    }

    // The prefill's last logits for ids with the audio rows from `prefix` on.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t prefix,
                               bool flash, bool last_only) {
        fresh();
        // The number of audio rows comes from the buffer's size: 48 floats at a hidden size of 16
        // are 3 rows, and an empty buffer gives 0. The suffix is what remains, so 20 ids with a
        // prefix of 5 and 3 audio rows leave 12. The ids therefore have to cover the audio
        // positions too.
        const int32_t T = int32_t(ids.size()), T_audio = int32_t(audio.size()) / model.hparams.decoder.hidden_size;
        const auralis::LmPrefillGraph p =
            fn::funasr_nano_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, T_audio,
                                          prefix, T - prefix - T_audio, flash, last_only);
        EXPECT_NE(p.graph, nullptr);
        if (p.graph == nullptr) return {};
        // The graph has an audio input only when there are audio rows. The upload below depends on
        // this and skips the tensor when it is null.
        EXPECT_EQ(p.audio != nullptr, T_audio > 0);
        compute(p.graph, [&] {
            // The mask is uploaded as raw bytes, so its elements must be F16 like the tensor's. It
            // holds T by T entries, one row for each token that looks and one column for each
            // token looked at.
            std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
            auralis::build_prefill_mask(mask.data(), T, T, 0);
            const std::vector<int32_t> positions = count_from<int32_t>(0, T);
            ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ggml_nbytes(p.input_ids));
            if (p.audio != nullptr) ggml_backend_tensor_set(p.audio, audio.data(), 0, ggml_nbytes(p.audio));
            ggml_backend_tensor_set(p.positions, positions.data(), 0, ggml_nbytes(p.positions));
            ggml_backend_tensor_set(p.attn_mask, mask.data(), 0, ggml_nbytes(p.attn_mask));
        });
        return GraphRunner::values_of(p.logits);
    }

    // Copies the decoder's weights out of the loaded model into the reference, so both sides
    // compute from the same numbers. The embedding table is the one vocabulary-sized matrix handed
    // over; there is no separate output head.
    lmref::Decoder decoder() const {
        const fn::DecoderHparams& d = model.hparams.decoder;
        lmref::Decoder r;
        // The fields are filled by position, so this list has to follow the order in which the
        // reference declares them.
        r.geometry = {d.hidden_size,       d.n_heads,      d.n_kv_heads, d.head_dim,
                      d.intermediate_size, d.rms_norm_eps, d.rope_theta};
        for (const auto& layer : model.weights.layers) r.blocks.push_back(lmref::block_values(layer));
        r.embedding = lmref::values(model.weights.token_embd);
        r.output_norm = lmref::values(model.weights.output_norm);
        return r;
    }
};

// The adaptor's math: two linear layers with a ReLU between, then pre-norm
// blocks of full attention and a ReLU feed-forward.
Values adaptor_reference(const fixture::ModelSpec& s, const ff::Geometry& g, const Values& x) {
    using sanm_encoder_fixture::values;
    // Rows enter e wide and leave D wide; F is the inner width of a block's feed-forward part.
    const int64_t e = g.encoder.d_model, D = g.llm_dim(), F = g.block_ffn;
    // Applies the layer stored under the name p, reading p.weight and p.bias from the file
    // description rather than from the loaded model. A loader that mixed up two tensors would
    // therefore show as a difference.
    const auto lin = [&](const std::string& p, const Values& in, int64_t n_in, int64_t n_out) {
        const Values b = values(s, p + ".bias");
        return ref::linear(values(s, p + ".weight"), &b, in, n_in, n_out);
    };
    // The argument is taken by value, so the clamping does not touch the caller's numbers.
    const auto relu = [](Values v) {
        for (double& d : v) d = std::max(d, 0.0);
        return v;
    };
    // The ReLU sits between the two layers and none follows the second, so y can hold negative
    // values. With no blocks, this y is the result.
    Values y = lin("adaptor.linear2", relu(lin("adaptor.linear1", x, e, g.pre_ffn)), g.pre_ffn, D);
    for (int64_t i = 0; i < g.adaptor_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        const Values nb = values(s, p + "norm_attn.bias"), fb = values(s, p + "norm_ffn.bias");
        // The normalised copy goes to h while y stays as it was, because the attention's output is
        // added to the unnormalised rows. The epsilon of 1e-5 has to agree with the graph's.
        Values h = ref::layer_norm(y, values(s, p + "norm_attn.weight"), &nb, D, 1e-5);
        const Values a = ref::multi_head_attention(lin(p + "attn.q", h, D, D), lin(p + "attn.k", h, D, D),
                                                   lin(p + "attn.v", h, D, D), D, g.adaptor_heads);
        const Values o = lin(p + "attn.out", a, D, D);
        for (size_t j = 0; j < y.size(); ++j) y[j] += o[j];
        // The second normalisation reads y after the attention has been added to it. Using the
        // earlier y would turn the two steps into parallel branches and give other numbers.
        h = ref::layer_norm(y, values(s, p + "norm_ffn.weight"), &fb, D, 1e-5);
        const Values f = lin(p + "ffn.fc2", relu(lin(p + "ffn.fc1", h, D, F)), F, D);
        for (size_t j = 0; j < y.size(); ++j) y[j] += f[j];
    }
    return y;
}

// Gives T repeatable token ids for a seed. A random value v becomes (v + 1) * 130 with the
// fraction dropped, so -1 gives 0 and 0.5 gives 195. The ids index the embedding table, so a
// larger factor needs a larger fixture vocabulary.
std::vector<int32_t> prompt_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 130.0f));
    return ids;
}

TEST(FunAsrNanoAudioTokens, EveryEighthRowWithTheLowFrameRate) {
    struct Case {
        int32_t T_in;
        bool low;
        int32_t want;
    };
    // With the low frame rate the count is the row count divided by 8 and rounded up: 8 rows give
    // 1 token, 9 give 2 and 17 give 3. The neighbours 8 and 9 catch rounding down. Without it, 9
    // rows stay 9 tokens.
    for (const Case& c : std::vector<Case>{{1, true, 1}, {8, true, 1}, {9, true, 2}, {17, true, 3}, {9, false, 9}}) {
        EXPECT_EQ(fn::funasr_nano_audio_tokens(c.T_in, c.low), c.want) << c.T_in << " " << c.low;
    }
}

TEST(FunAsrNanoGraphs, EncoderMatchesTheReference) {
    Harness h;
    // A single row is the shortest input the encoder accepts, and there the memory filter has no
    // neighbours to read. Seven rows give it real context.
    for (int32_t T : {1, 7}) {
        const std::vector<float> features = random_values(size_t(56 * T), uint32_t(T), 3.0f);
        Values x(features.begin(), features.end());
        // The reference scales the rows and adds the positions here, in place, before its stack
        // runs. The graph gets the untouched features, since it does both itself.
        sanm_encoder_fixture::embed(x, T, 56, 16);
        const Values want = sanm_encoder_fixture::EncoderReference(h.description, h.g.encoder).stack(x);
        EXPECT_LT(lmref::relative_rms(h.encode(features, T), want), kTolerance) << T << " rows";
    }
}

TEST(FunAsrNanoGraphs, EncoderNamesBlockZeroTheMiddleAndTheLastBlock) {
    struct Case {
        int64_t n_blocks;
        const char* mid;
        const char* last;
    };
    // The numbering leaves out the very first block, so n_blocks = 5 gives encoders.0 to
    // encoders.3. The middle is half of those four, index 2, and the last is index 3. With
    // n_blocks = 3 the middle is already the last, and with 2 the only block is the first; a stage
    // that would repeat another one is null.
    for (const Case& c : std::vector<Case>{{2, nullptr, nullptr},
                                           {3, "enc.encoders.1.out", nullptr},
                                           {5, "enc.encoders.2.out", "enc.encoders.3.out"}}) {
        ff::Geometry g;
        g.encoder.n_blocks = c.n_blocks;
        Harness h(g);
        // The graph is built but not computed, because the names are set while building.
        h.fresh();
        const fn::EncoderGraph e =
            fn::funasr_nano_encoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, 4);
        ASSERT_NE(e.graph, nullptr);
        // This has to be an ASSERT, since the next line reads the tensor's name.
        ASSERT_NE(e.stages.blocks.first, nullptr);
        EXPECT_STREQ(ggml_get_name(e.stages.blocks.first), "enc.encoders.0.out");
        EXPECT_EQ(e.stages.blocks.mid != nullptr, c.mid != nullptr) << c.n_blocks;
        EXPECT_EQ(e.stages.blocks.last != nullptr, c.last != nullptr) << c.n_blocks;
        // Both pointers are tested because the EXPECT above does not stop the test. A stage that
        // is wrongly missing is then reported as a failure instead of being read through null.
        if (c.mid != nullptr && e.stages.blocks.mid != nullptr) {
            EXPECT_STREQ(ggml_get_name(e.stages.blocks.mid), c.mid);
        }
        if (c.last != nullptr && e.stages.blocks.last != nullptr) {
            EXPECT_STREQ(ggml_get_name(e.stages.blocks.last), c.last);
        }
        EXPECT_STREQ(ggml_get_name(e.features), "frontend.fbank.lfr.cmvn.out");
        EXPECT_STREQ(ggml_get_name(e.output), "enc.tp_norm.out");
    }
}

TEST(FunAsrNanoGraphs, AdaptorMatchesTheReferenceWithAndWithoutBlocks) {
    for (int64_t blocks : {1, 0}) {
        ff::Geometry g;
        // The geometry has to be changed before the harness is built, because the harness writes
        // and loads its model from it at once. The reference below takes the same g, so both sides
        // agree on the number of blocks.
        g.adaptor_blocks = blocks;
        Harness h(g);
        for (int32_t T : {1, 9}) {
            const std::vector<float> rows = random_values(size_t(16 * T), uint32_t(40 + T));
            const Values want = adaptor_reference(h.description, g, Values(rows.begin(), rows.end()));
            EXPECT_LT(lmref::relative_rms(h.adapt(rows, T), want), kTolerance) << blocks << " blocks, " << T << " rows";
        }
    }
}

TEST(FunAsrNanoGraphs, PrefillMatchesTheReferenceWithTheAudioSplicedIn) {
    Harness h;
    const lmref::Decoder reference = h.decoder();
    struct Case {
        const char* what;
        int32_t prefix, audio, suffix;
    };
    // The first case has 9 + 3 + 6 = 18 tokens, with the audio rows at positions 9, 10 and 11. The
    // second has no audio input at all, and the third is the shortest prompt, where the prefix is
    // empty too.
    for (const Case& c : std::vector<Case>{{"audio inside", 9, 3, 6}, {"no audio", 7, 0, 5}, {"one token", 0, 0, 1}}) {
        const std::vector<int32_t> ids = prompt_ids(c.prefix + c.audio + c.suffix, 11);
        const std::vector<float> audio = random_values(size_t(16 * c.audio), 12);
        const Values want = lmref::prefill_logits(reference, ids, {audio.begin(), audio.end()}, c.prefix);
        // The expected logits are computed once and held against all four settings: neither the
        // fused attention nor the choice of last_only may change the result beyond the tolerance.
        for (bool flash : {true, false}) {
            for (bool last_only : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.what << ", flash " << flash << ", last only " << last_only);
                EXPECT_LT(lmref::relative_rms(h.prefill(ids, audio, c.prefix, flash, last_only), want), kTolerance);
            }
        }
    }
}

TEST(FunAsrNanoGraphs, AStepAfterThePrefillEqualsAPrefillOneTokenLonger) {
    Harness h;
    const lmref::Decoder reference = h.decoder();
    const std::vector<int32_t> ids = prompt_ids(20, 21);
    const std::vector<float> audio = random_values(size_t(16 * 3), 22);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        // The returned logits are dropped; the call is made to fill rows 0 to 19 of the cache. The
        // fresh() that follows prepares a new graph and must leave those rows in place, or the
        // step would have nothing to look back on.
        h.prefill(ids, audio, 5, flash, true);
        h.fresh();
        const auralis::LmSingleStepGraph g = fn::funasr_nano_step_graph(h.session.compute_ctx, h.model.weights,
                                                                        h.model.hparams, h.session.kv, 1024, flash);
        ASSERT_NE(g.graph, nullptr);
        // Twenty tokens occupy positions 0 to 19, so the new one is at 20. This number has to
        // follow the prompt's length.
        const int32_t token = 123, position = 20;
        h.compute(g.graph, [&] {
            // The step looks at a window of 1024 cache rows, all closed at first. Rows 0 to 20 are
            // then opened: the 20 cached tokens and the new token itself. Closing row 20 would
            // hide the token from itself, and opening row 21 would let it read a row this prompt
            // did not write.
            std::vector<ggml_fp16_t> mask(1024, ggml_fp32_to_fp16(-INFINITY));
            for (int32_t p = 0; p <= position; ++p) mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
            // The cache row equals the position but is uploaded as a 64-bit integer, so it needs a
            // variable of its own. Uploading from the 32-bit position would read past its end.
            const int64_t row = position;
            ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        });
        std::vector<int32_t> longer = ids;
        longer.push_back(token);
        // The reference has no cache and runs all 21 tokens from the start, so an error in what
        // the prefill stored shows here as well.
        const Values want = lmref::prefill_logits(reference, longer, {audio.begin(), audio.end()}, 5);
        const std::vector<float> got = GraphRunner::values_of(g.logits);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        // Starting at -1 makes a read that delivers nothing fail the comparison, since the index
        // found in the logits is not negative.
        int32_t argmax = -1;
        ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
        EXPECT_EQ(argmax, int32_t(std::max_element(got.begin(), got.end()) - got.begin()));
    }
}

// Three prompts of 12, 9 and 7 tokens with two audio rows after three
// tokens, padded to 12: the batched prefill and a batched step give each
// prompt's logits of the reference.
TEST(FunAsrNanoGraphs, BatchedPrefillAndStepEqualEachPromptAlone) {
    Harness h;
    const lmref::Decoder reference = h.decoder();
    constexpr int32_t S = 3, T = 12, prefix = 3, n_audio = 2, hidden = 16, n_kv = 16;
    const int32_t lengths[S] = {12, 9, 7};
    // The batched cache is separate from the one the harness sets up. It has 64 rows for each of S
    // sequences, with 1 key-value head of size 8 and 2 layers; these numbers must match the
    // fixture's geometry.
    ASSERT_TRUE(auralis::kv_init_batched(h.session.kv_batched.cache, h.model.devices.primary, 64, 1, 8, 2, S, GGML_TYPE_F32));
    std::vector<std::vector<int32_t>> prompts;
    std::vector<std::vector<float>> audios;
    // The buffers lay the prompts one after another, T places each, and start out as pure padding:
    // id 0, silent audio rows, and 1 in select, which keeps a token's own embedding.
    std::vector<int32_t> ids(size_t(T * S), 0), last(S), rows(size_t(T * S));
    std::vector<float> audio(size_t(hidden * T * S), 0.0f), select(size_t(T * S), 1.0f);
    for (int32_t s = 0; s < S; ++s) {
        prompts.push_back(prompt_ids(lengths[s], uint32_t(31 + s)));
        audios.push_back(random_values(size_t(hidden * n_audio), uint32_t(41 + s)));
        std::copy(prompts[size_t(s)].begin(), prompts[size_t(s)].end(), ids.begin() + s * T);
        for (int32_t a = 0; a < n_audio; ++a) {
            // A 0 gives the place to the audio row instead of the token. For prompt 1 and its
            // first audio row the place is 1 * 12 + 3 + 0 = 15, and the row's 16 floats start at
            // 15 * 16 = 240 in the audio buffer.
            select[size_t(s * T + prefix + a)] = 0.0f;
            std::copy_n(audios[size_t(s)].begin() + a * hidden, hidden,
                        audio.begin() + (int64_t(s) * T + prefix + a) * hidden);
        }
        // The last real token is counted within its own prompt, giving 11, 8 and 6. Using T - 1
        // for the shorter prompts would read the logits of padding.
        last[size_t(s)] = lengths[s] - 1;
        // Rows restart at 0 for each prompt because each has its own part of the cache. The
        // padding is stored as well: prompt 2 has 7 real tokens, and rows 7 to 11 hold padding
        // afterwards.
        for (int32_t t = 0; t < T; ++t) rows[size_t(s * T + t)] = t;
    }
    h.fresh();
    const auralis::LmBatchedPrefillGraph p = fn::funasr_nano_prefill_batched_graph(
        h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv_batched.cache, T, n_audio, S, true);
    ASSERT_NE(p.graph, nullptr);
    h.compute(p.graph, [&] {
        // One mask and one run of positions serve the three prompts. The padding comes after the
        // real tokens and a causal mask hides later tokens, so the logits that are read do not
        // depend on it.
        std::vector<ggml_fp16_t> mask(size_t(T * T));
        auralis::build_prefill_mask(mask.data(), T, T, 0);
        const std::vector<int32_t> positions = count_from<int32_t>(0, T);
        // The upload copies as many bytes as the tensor has, so the row numbers are widened to 64
        // bits first.
        const std::vector<int64_t> rows64(rows.begin(), rows.end());
        ggml_backend_tensor_set(p.ids, ids.data(), 0, ggml_nbytes(p.ids));
        ggml_backend_tensor_set(p.audio, audio.data(), 0, ggml_nbytes(p.audio));
        ggml_backend_tensor_set(p.keep, select.data(), 0, ggml_nbytes(p.keep));
        ggml_backend_tensor_set(p.positions, positions.data(), 0, ggml_nbytes(p.positions));
        ggml_backend_tensor_set(p.mask, mask.data(), 0, ggml_nbytes(p.mask));
        ggml_backend_tensor_set(p.kv_rows, rows64.data(), 0, ggml_nbytes(p.kv_rows));
        ggml_backend_tensor_set(p.last, last.data(), 0, ggml_nbytes(p.last));
    });
    const std::vector<float> prefill = GraphRunner::values_of(p.logits);
    const size_t vocab = size_t(ff::vocab_size());
    // The slices below start at s * vocab, so a shorter result has to end the test here.
    ASSERT_EQ(prefill.size(), vocab * S);
    for (int32_t s = 0; s < S; ++s) {
        // The reference gets the prompt without padding, which is what makes this a check that
        // padding has no effect.
        const Values want = lmref::prefill_logits(reference, prompts[size_t(s)],
                                                  {audios[size_t(s)].begin(), audios[size_t(s)].end()}, prefix);
        const std::vector<float> got(prefill.begin() + int64_t(s * vocab), prefill.begin() + int64_t((s + 1) * vocab));
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance) << "prefill of prompt " << s;
    }

    h.fresh();
    const auralis::LmBatchedStepGraph g = fn::funasr_nano_step_batched_graph(
        h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv_batched.cache, n_kv, S, true);
    ASSERT_NE(g.graph, nullptr);
    const std::vector<int32_t> tokens{100, 101, 102};
    h.compute(g.graph, [&] {
        // Each prompt has its own mask row of 16 columns, open up to and including the new token.
        // Prompt 2 opens columns 0 to 7, the last at flat index 2 * 16 + 7 = 39, and leaves 8 to
        // 11 closed because they still hold padding from the prefill. The longest prompt needs 13
        // columns, so n_kv must not drop below that.
        std::vector<ggml_fp16_t> mask(size_t(n_kv * S), ggml_fp32_to_fp16(-INFINITY));
        std::vector<int64_t> step_rows;
        for (int32_t s = 0; s < S; ++s) {
            for (int32_t c = 0; c <= lengths[s]; ++c) mask[size_t(s * n_kv + c)] = ggml_fp32_to_fp16(0.0f);
            // The new token goes right behind the real ones, into row 12, 9 or 7. For the two
            // shorter prompts this overwrites a padding row.
            step_rows.push_back(lengths[s]);
        }
        ggml_backend_tensor_set(g.ids, tokens.data(), 0, ggml_nbytes(g.ids));
        // The lengths serve directly as positions: a prompt of 9 tokens ends at position 8, so its
        // next token is at 9.
        ggml_backend_tensor_set(g.positions, lengths, 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.kv_rows, step_rows.data(), 0, ggml_nbytes(g.kv_rows));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    });
    const std::vector<float> step = GraphRunner::values_of(g.logits);
    ASSERT_EQ(step.size(), vocab * S);
    for (int32_t s = 0; s < S; ++s) {
        std::vector<int32_t> longer = prompts[size_t(s)];
        longer.push_back(tokens[size_t(s)]);
        const Values want =
            lmref::prefill_logits(reference, longer, {audios[size_t(s)].begin(), audios[size_t(s)].end()}, prefix);
        const std::vector<float> got(step.begin() + int64_t(s * vocab), step.begin() + int64_t((s + 1) * vocab));
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance) << "step of prompt " << s;
    }
}

TEST(FunAsrNanoGraphs, BatchedBuildersRefuseWithoutFusedAttentionOrAFittingCache) {
    Harness h;
    ASSERT_TRUE(auralis::kv_init_batched(h.session.kv_batched.cache, h.model.devices.primary, 64, 1, 8, 2, 3, GGML_TYPE_F32));
    h.fresh();
    struct Case {
        const char* what;
        int32_t T, n_seq;
        bool flash;
    };
    // The cache holds 3 sequences of 64 rows. Each case breaks one condition and keeps the others
    // valid, for example 65 against 64 rows, so a refusal can be traced to its cause. The step
    // builder gets the same number as its window size.
    for (const Case& c : std::vector<Case>{{"no fused attention", 8, 3, false},
                                           {"another sequence count", 8, 2, true},
                                           {"longer than the cache", 65, 3, true}}) {
        SCOPED_TRACE(c.what);
        // The capture is made anew for each case, so that a line logged by an earlier case cannot
        // satisfy this one.
        log_capture::LogCapture log;
        EXPECT_EQ(fn::funasr_nano_prefill_batched_graph(h.session.compute_ctx, h.model.weights, h.model.hparams,
                                                        h.session.kv_batched.cache, c.T, 2, c.n_seq, c.flash)
                      .graph,
                  nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano prefill(batched): invalid arg")) << log.all();
        EXPECT_EQ(fn::funasr_nano_step_batched_graph(h.session.compute_ctx, h.model.weights, h.model.hparams,
                                                     h.session.kv_batched.cache, c.T, c.n_seq, c.flash)
                      .graph,
                  nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano step(batched): invalid arg")) << log.all();
    }
}

TEST(FunAsrNanoGraphs, BuildersRefuseWhatDoesNotFit) {
    Harness h;
    // One context is enough for the whole test, since no call below is expected to give a graph to
    // compute.
    h.fresh();
    struct Case {
        const char* what;
        int32_t T, T_audio, prefix, suffix;
        const char* line;
    };
    // The parts of the first case add up (5 + 10 + 2985 = 3000), so its length is the only reason
    // to refuse. The negative audio adds up as well (3 - 1 + 3 = 5), which shows that the sum
    // check alone would not catch it.
    const std::vector<Case> cases = {
        {"a prompt longer than the cache", 3000, 10, 5, 2985, "T_prompt=3000 exceeds kv_cache.n_ctx=2048"},
        {"parts that do not add up", 30, 10, 5, 5, "prefix_len(5) + T_audio(10) + suffix_len(5) != T_prompt(30)"},
        {"no prompt", 0, 0, 0, 0, "invalid arg (T_prompt=0, T_audio=0)"},
        {"negative audio", 5, -1, 3, 3, "invalid arg (T_prompt=5, T_audio=-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        const auralis::LmPrefillGraph g =
            fn::funasr_nano_decoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, c.T,
                                          c.T_audio, c.prefix, c.suffix, true, true);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, std::string("funasr_nano decoder: ") + c.line)) << log.all();
    }
    // The step, encoder and adaptor share this capture; their expected lines begin with different
    // names, so one cannot stand in for another.
    log_capture::LogCapture log;
    EXPECT_EQ(
        fn::funasr_nano_step_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv, 4096, true)
            .graph,
        nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"))
        << log.all();
    EXPECT_EQ(fn::funasr_nano_encoder_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, 0).graph, nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano encoder: invalid arg")) << log.all();
    EXPECT_EQ(fn::funasr_nano_adaptor_graph(h.session.compute_ctx, h.model.weights, h.model.hparams, 0).graph, nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano adaptor: invalid arg (T_in=0)")) << log.all();
}

}  // namespace
