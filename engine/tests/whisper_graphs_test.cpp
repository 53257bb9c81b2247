// The Whisper encoder and decoder graphs against the plain reference: the
// encoder states, the prompt logits of the cached and the cache-less
// decoder, and the logits of each step in both step modes, with fused and
// softmax attention and F32 and F16 caches; the builders' refusals and the
// driving rules (cache type, max_n_kv, padding).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "arch/whisper/whisper_decode_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "runtime/compute_pass.h"
#include "log_capture.h"
#include "whisper_fixture.h"
#include "whisper_graph_runs.h"
#include "whisper_loading.h"
#include "whisper_reference.h"

namespace {

using namespace auralis::whisper;
using namespace whisper_graph_runs;
using whisper_reference::relative_rms;

// Small models run through the engine's encoder and decoder graphs, and the results are held by
// relative RMS against a reference computed from the same description, f.d. The encoder tests go
// through whisper_encode, which leaves its states in the session. The decoder tests drive the
// session with decode or build a graph by hand: compute context, build, allocate, fill the inputs,
// compute, read back. That order matters, since a ggml tensor has no memory to fill before
// allocation. Refusals are checked by status or null graph together with the logged message, and
// the last test covers the rules for cache type, size and reuse.
TEST(WhisperEncoder, StatesMatchTheReferenceWithFusedAndSoftmaxAttention) {
    const Loaded f(tiny());
    const whisper_reference::Reference ref(f.d);
    // The stride-2 convolution halves the frames: 200 gives 100 states, the most this model has
    // positions for, and 120 gives 60, a window shorter than the full one.
    for (const int32_t frames : {200, 120}) {
        const std::vector<float> mel = random_frames(frames, 80, uint32_t(frames));
        const auto want = ref.encoder(mel, frames);
        for (const bool flash : {true, false}) {
            // A new session per mode, so the states compared come from this run. enc_flash has to
            // be set before whisper_encode, which takes the attention mode from the session.
            SessionPtr s = f.session();
            WhisperSession& ws = whisper_session(s);
            ws.enc_flash = flash;
            int32_t T_enc = 0;
            ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, frames, false, &T_enc), AURALIS_STATUS_OK);
            EXPECT_EQ(T_enc, frames / 2);
            EXPECT_LT(relative_rms(enc_out_of(ws), want), 1e-4) << frames << " frames, flash " << flash;
        }
    }
}

TEST(WhisperEncoder, QuantisedWeightsStayNearTheReferenceOfTheirValues) {
    const Loaded f(tiny(GGML_TYPE_Q8_0, GGML_TYPE_F16));
    const whisper_reference::Reference ref(f.d);
    const std::vector<float> mel = random_frames(200, 80, 3);
    SessionPtr s = f.session();
    int32_t T_enc = 0;
    ASSERT_EQ(whisper_encode(whisper_session(s), f.m(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    // Q8_0 and F16 round the stored weights, so the bound is 200 times wider than the 1e-4 of the
    // test above.
    EXPECT_LT(relative_rms(enc_out_of(whisper_session(s)), ref.encoder(mel, 200)), 2e-2);
}

TEST(WhisperEncoder, RefusedFrameCountsAndTheKeptOutputBuffer) {
    const Loaded f(tiny());
    SessionPtr s = f.session();
    WhisperSession& ws = whisper_session(s);
    // Long enough for the largest frame count in the table, so those refusals rest on the count
    // passed in and not on a short vector.
    const std::vector<float> mel = random_frames(202, 80, 1);
    // 201 is odd and would halve to 100.5 states, 202 halves to 101, one past the limit, and 0
    // leaves nothing to encode. The last message stops at ctx= because a pointer value follows it.
    const struct {
        int32_t frames;
        const char* message;
    } refused[] = {
        {201, "whisper encoder: n_mel_frames=201 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {202, "whisper encoder: T_enc=101 exceeds max_source_positions=100"},
        {0, "whisper encoder: invalid arg (ctx="},
    };
    for (const auto& r : refused) {
        log_capture::LogCapture log;
        // No encode gives a negative length, so finding -7 again below shows that a refused call
        // leaves the output argument alone.
        int32_t T_enc = -7;
        EXPECT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, r.frames, false, &T_enc), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(T_enc, -7);
        EXPECT_TRUE(log.has(auralis::kLogError, r.message)) << log.all();
    }
    // Features of another band count would be uploaded past the input.
    {
        log_capture::LogCapture bands;
        int32_t T_enc = 0;
        // 81 bands over 200 frames would take 16200 floats, while the vector holds 202 * 80 =
        // 16160. The status differs from that of the refused frame counts.
        EXPECT_EQ(whisper_encode(ws, f.m(), mel.data(), 81, 200, false, &T_enc), AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(bands.has("whisper run: mel n_mels 81 != expected 80")) << bands.all();
    }
    log_capture::LogCapture log;
    // The builder has no status to return, so a refusal shows as null fields in the graph struct.
    // (nil) is how glibc prints the null context.
    EXPECT_EQ(build_whisper_encoder(nullptr, f.m().weights, f.m().hparams, 200, true).input, nullptr);
    EXPECT_TRUE(log.has("whisper encoder: invalid arg (ctx=(nil), n_mel_frames=200)")) << log.all();

    // Without dumping only the output is marked as one.
    ASSERT_TRUE(ensure_compute_ctx(ws, 8 << 20));
    const WhisperEncoderGraph g = build_whisper_encoder(ws.compute_ctx, f.m().weights, f.m().hparams, 200, true);
    ASSERT_NE(g.graph, nullptr);
    // ggml's graph allocator may hand the memory of a tensor without the output flag to a later
    // one, so these intermediate tensors cannot be relied on after a compute. Flagging them all
    // would keep their memory occupied for the whole graph.
    for (const ggml_tensor* t : {g.mel_in, g.conv1, g.conv2, g.embed, g.block_outputs[0], g.block_outputs[1]}) {
        EXPECT_FALSE(t->flags & GGML_TENSOR_FLAG_OUTPUT) << ggml_get_name(t);
    }
    EXPECT_TRUE(g.final->flags & GGML_TENSOR_FLAG_OUTPUT);
    EXPECT_STREQ(ggml_get_name(g.block_outputs[1]), "enc.block.1.out");

    int32_t T_enc = 0;
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    // The handle is kept for comparison: a second window of the same length must land in the same
    // buffer instead of a new one.
    const ggml_backend_buffer_t first = ws.enc_out_buffer;
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(ws.enc_out_buffer, first);
    // A shorter window must bring the recorded length and the tensor's shape down to 60, or a
    // reader would take 40 states too many.
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 120, false, &T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(ws.enc_out_len, 60);
    EXPECT_EQ(ws.enc_out->ne[1], 60);
    // Only the three encodes that ran are counted; the four refused calls earlier in this test,
    // made on the same session, add nothing.
    EXPECT_EQ(ws.perf.timers[kTimerEncoderCompute].count, 3);
}

TEST(WhisperDecoder, PromptAndStepLogitsMatchTheReferenceInEveryMode) {
    const Loaded f(tiny());
    const whisper_reference::Reference ref(f.d);
    const int32_t frames = 200;
    const std::vector<float> mel = random_frames(frames, 80, 11);
    const auto enc = ref.encoder(mel, frames);
    // Three prompt tokens go in as one pass, then three more one at a time. The step tokens are
    // fixed here rather than picked from the logits, so all modes see the same history.
    const std::vector<int32_t> prompt{50258, 50259, 50359}, steps{300, 270, 50364};
    std::vector<int32_t> history = prompt;
    history.insert(history.end(), steps.begin(), steps.end());
    // One reference pass over all six tokens serves both checks. The decoder is causal, so row i
    // depends on tokens 0 to i only: rows 0 to 2 are the prompt's, and row 3 + k is that of step
    // k.
    const auto want = ref.decoder(enc, frames / 2, history);
    const size_t V = 51865;
    const struct {
        bool flash, fixed;
        int32_t kv_type;
        // F32 caches must agree to 1e-4; F16 caches round the stored keys and values, which feed
        // the attention of later tokens, and get 2e-2.
        double tolerance;
    } modes[] = {{true, false, AURALIS_KV_F32, 1e-4}, {false, false, AURALIS_KV_F32, 1e-4},
                 {true, true, AURALIS_KV_F32, 1e-4},  {false, true, AURALIS_KV_F32, 1e-4},
                 {true, false, AURALIS_KV_F16, 2e-2}, {true, true, AURALIS_KV_F16, 2e-2}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(testing::Message() << "flash " << mode.flash << ", fixed step graph " << mode.fixed << ", kv "
                                        << mode.kv_type);
        // The switch takes no session, so it holds beyond this one. It is set before decode and
        // put back right after, or later tests would run with the fixed graph too; DrivingRules
        // expects whisper_uses_step_graph to be false.
        whisper_force_step_graph_for_tests(mode.fixed);
        SessionPtr s = f.session(mode.kv_type);
        WhisperSession& ws = whisper_session(s);
        ws.dec_flash = mode.flash;
        const Decoded got = decode(f, ws, mel, frames, prompt, steps);
        whisper_force_step_graph_for_tests(false);
        // The cache's real tensor type is checked, since a cache that stayed F32 would also pass
        // the wider F16 tolerance.
        EXPECT_EQ(ws.kv.kv_self_k->type, mode.kv_type == AURALIS_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_LT(relative_rms(got.prompt_logits, rows_of(want, 0, prompt.size(), V)), mode.tolerance);
        ASSERT_EQ(got.step_logits.size(), steps.size());
        for (size_t k = 0; k < steps.size(); ++k) {
            EXPECT_LT(relative_rms(got.step_logits[k], rows_of(want, prompt.size() + k, 1, V)), mode.tolerance)
                << "step " << k;
        }
        // Prompt and steps advance the same counter: 3 + 3 = 6 rows are filled, the last step's
        // token included.
        EXPECT_EQ(ws.kv.n_past, int32_t(history.size()));
    }
}

// The cache-less graph gives the prompt pass's rows.
TEST(WhisperDecoder, CachelessGraphGivesThePromptRows) {
    const Loaded f(tiny());
    const whisper_reference::Reference ref(f.d);
    const std::vector<float> mel = random_frames(200, 80, 5);
    const std::vector<int32_t> tokens{50258, 50260, 50359, 301};
    const auto want = ref.decoder(ref.encoder(mel, 200), 100, tokens);
    SessionPtr s = f.session();
    WhisperSession& ws = whisper_session(s);
    int32_t T_enc = 0;
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    // The graph built below takes the encoder states as an input filled from host memory, so they
    // are read out of the session first.
    ws.enc_out_host = enc_out_of(ws);
    ASSERT_TRUE(ensure_compute_ctx(ws, 16 << 20));
    const DecoderGraph g = build_decoder_graph(ws.compute_ctx, f.m().weights, f.m().hparams, int32_t(tokens.size()),
                                               T_enc, ws.dec_flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(auralis::allocate_graph(&ws, f.m().devices.backends, 16384, g.graph, "test", "test"), AURALIS_STATUS_OK);
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
    ggml_backend_tensor_set(g.encoder_out, ws.enc_out_host.data(), 0, ws.enc_out_host.size() * 4);
    // Four tokens with nothing before them give a 4 by 4 mask: token 0 sees only itself, token 3
    // sees all four.
    const auto mask = causal_mask_values(4, 4, 4, 0);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
    ASSERT_EQ(auralis::compute_graph(&ws, g.graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    // The buffer holds the logits of all four tokens, so the comparison covers the earlier rows as
    // well as the last.
    std::vector<float> got(size_t(ggml_nelements(g.logits_raw)));
    ggml_backend_tensor_get(g.logits_raw, got.data(), 0, got.size() * 4);
    EXPECT_LT(relative_rms(got, want), 1e-4);
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits");
}

// A window of 1500 encoder frames pads its cross rows to 1536, the last 36
// masked; a one-token prompt with rows padded to 32 gives the same logits.
TEST(WhisperDecoder, PaddedCrossRowsAndPaddedSelfRowsAreMasked) {
    // 3000 frames become 1500 states, which the 100 positions of plain tiny() would refuse. A
    // width of 32 and one layer on each side keep the reference pass over so long a window small.
    whisper_fixture::Options o = whisper_fixture::twin_options(tiny());
    o.d_model = 32;
    o.enc_layers = 1;
    o.dec_layers = 1;
    const Loaded f(o);
    const whisper_reference::Reference ref(f.d);
    const std::vector<float> mel = random_frames(3000, 80, 9);
    const auto enc = ref.encoder(mel, 3000);
    SessionPtr s = f.session();
    WhisperSession& ws = whisper_session(s);
    const std::vector<int32_t> prompt{50258};
    const Decoded got = decode(f, ws, mel, 3000, prompt, {});
    // 1500 rounds up to 1536, which is 6 * 256; the 100 states in DrivingRules take 256 rows.
    EXPECT_EQ(ws.kv.T_pad, 1536);
    EXPECT_LT(relative_rms(enc_out_of(ws), enc), 1e-4);
    const auto want = ref.decoder(enc, 1500, prompt);
    EXPECT_LT(relative_rms(got.prompt_logits, want), 1e-4);

    // The same prompt with 32 padded self rows, 31 of them blocked.
    ASSERT_TRUE(ensure_compute_ctx(ws, 16 << 20));
    // The cross keys and values are those decode left in ws.kv, so no second cross pass is needed.
    // With no past tokens, the single token takes self row 0 again.
    const DecoderGraph g = build_decoder_graph_kv(ws.compute_ctx, f.m().weights, f.m().hparams, ws.kv, 1, 0, 1500, 32,
                                                  true, ws.dec_flash);
    ASSERT_NE(g.causal_mask, nullptr);
    EXPECT_EQ(g.causal_mask->ne[0], 32);
    ASSERT_NE(g.cross_mask, nullptr);
    EXPECT_EQ(g.cross_mask->ne[0], 1536);
    ASSERT_EQ(auralis::allocate_graph(&ws, f.m().devices.backends, 16384, g.graph, "test", "test"), AURALIS_STATUS_OK);
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, 4);
    const int32_t zero = 0;
    // The position ids are looked up by their name in the graph. The only token stands at position
    // 0, matching the past count given to the builder.
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &zero, 0, 4);
    // One token can attend to one filled row; the other 31 must be blocked, or whatever they hold
    // would take a share of the softmax.
    const auto causal = causal_mask_values(32, 1, 1, 0);
    EXPECT_EQ(std::count(causal.begin(), causal.end(), kMaskBlocked), 31);
    ggml_backend_tensor_set(g.causal_mask, causal.data(), 0, causal.size() * 4);
    const auto cross = cross_mask_values(1536, 1, 1500);
    EXPECT_EQ(std::count(cross.begin(), cross.end(), kMaskBlocked), 36);
    ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * 4);
    ASSERT_EQ(auralis::compute_graph(&ws, g.graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    std::vector<float> padded(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, padded.data(), 0, padded.size() * 4);
    EXPECT_LT(relative_rms(padded, want), 1e-4);
}

TEST(WhisperDecoder, BuildersRefuseWhatWouldAbortGgml) {
    const Loaded f(tiny());
    SessionPtr s = f.session();
    WhisperSession& ws = whisper_session(s);
    const auto& w = f.m().weights;
    const auto& hp = f.m().hparams;
    // The cache is made for 100 states, which take 256 cross rows; the case with 300 states below
    // therefore asks for more than it holds.
    ASSERT_EQ(whisper_ensure_kv(ws, f.m(), 100), AURALIS_STATUS_OK);
    ASSERT_TRUE(ensure_compute_ctx(ws, 16 << 20));
    ggml_context* ctx = ws.compute_ctx;
    // The limit itself is allowed: 440 past tokens and 8 new ones fill the 448 rows exactly. The
    // first case below adds one token and is refused.
    EXPECT_NE(build_decoder_graph_kv(ctx, w, hp, ws.kv, 8, 440, 100, 1, true, true).graph, nullptr);
    // Each case builds its graph only when its lambda is called, inside that case's own log
    // capture. Nothing is allocated or computed, as the refusal has to come while building.
    const struct {
        const char* what;
        std::function<bool()> refused;
        const char* message;
    } cases[] = {
        {"one past n_ctx", [&] { return build_decoder_graph_kv(ctx, w, hp, ws.kv, 9, 440, 100, 1, true, true).graph == nullptr; },
         "whisper decoder_kv: n_kv=449 exceeds n_ctx=448"},
        {"no tokens", [&] { return build_decoder_graph_kv(ctx, w, hp, ws.kv, 0, 0, 100, 1, true, true).graph == nullptr; },
         "whisper decoder_kv: invalid arg (ctx="},
        {"encoder longer than the cross rows",
         [&] { return build_decoder_graph_kv(ctx, w, hp, ws.kv, 1, 0, 300, 1, true, true).graph == nullptr; },
         "whisper decoder_kv: the key-value cache does not hold"},
        {"max_n_kv past n_ctx", [&] { return build_step_graph(ctx, w, hp, ws.kv, 449, 100, true).graph == nullptr; },
         "whisper step: max_n_kv=449 exceeds kv_cache.n_ctx=448"},
        {"no max_n_kv", [&] { return build_step_graph(ctx, w, hp, ws.kv, 0, 100, true).graph == nullptr; },
         "whisper step: invalid arg (max_n_kv=0, T_enc=100)"},
        {"cache-less past the positions",
         [&] { return build_decoder_graph(ctx, w, hp, 449, 100, true).graph == nullptr; },
         "whisper decoder: seq_len=449 exceeds max_target_positions=448"},
        {"cross without encoder output",
         [&] { return build_cross_kv_graph(ctx, w, hp, ws.kv, nullptr, 100).graph == nullptr; },
         "whisper cross_kv: invalid arg (ctx="},
    };
    for (const auto& c : cases) {
        // A capture per case, so a message logged by an earlier case cannot satisfy this one.
        log_capture::LogCapture log;
        EXPECT_TRUE(c.refused()) << c.what;
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what << "\n" << log.all();
    }
    // The whole position table without a view.
    EXPECT_EQ(build_decoder_graph(ctx, w, hp, 448, 100, true).pos_emb, w.dec_pos_emb);
}

TEST(WhisperDecoder, DrivingRules) {
    // The context length caps the result: a second argument of 5 gives 512 in a context of 4096
    // but 448 in one of 448. At 257 the size is already 1024, although 512 rows would hold that
    // many.
    EXPECT_EQ(whisper_max_n_kv(448, 5), 448);
    EXPECT_EQ(whisper_max_n_kv(448, 300), 448);
    EXPECT_EQ(whisper_max_n_kv(4096, 5), 512);
    EXPECT_EQ(whisper_max_n_kv(4096, 257), 1024);

    const Loaded f32(tiny());
    const Loaded f16(tiny(GGML_TYPE_F16));
    // The default follows the type of the weights, while an explicit request wins over it in both
    // directions.
    EXPECT_EQ(whisper_kv_type(AURALIS_KV_DEFAULT, f32.m().weights), GGML_TYPE_F32);
    EXPECT_EQ(whisper_kv_type(AURALIS_KV_DEFAULT, f16.m().weights), GGML_TYPE_F16);
    EXPECT_EQ(whisper_kv_type(AURALIS_KV_F32, f16.m().weights), GGML_TYPE_F32);
    EXPECT_EQ(whisper_kv_type(AURALIS_KV_F16, f32.m().weights), GGML_TYPE_F16);
    // A pad of 1 means the self rows are not rounded up, and the next check shows that this
    // backend rebuilds its graph for each step.
    EXPECT_EQ(whisper_kv_pad(f32.m(), true), 1);
    EXPECT_FALSE(whisper_uses_step_graph(f32.m()));

    auralis::whisper::WhisperKvCache cache;
    log_capture::LogCapture log;
    // Q8_0 has the number 8 in ggml's type enum, which is the kv_type=8 of the message. The cache
    // must come back without a context, so a refused init leaves nothing to release.
    EXPECT_FALSE(whisper_kv_cache_init(cache, f32.m().devices.primary, 448, 100, 64, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has(auralis::kLogError, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_EQ(cache.ctx, nullptr);

    // The session's cache is kept while it fits and re-created otherwise.
    SessionPtr s = f32.session();
    WhisperSession& ws = whisper_session(s);
    ASSERT_EQ(whisper_ensure_kv(ws, f32.m(), 100), AURALIS_STATUS_OK);
    const ggml_backend_buffer_t first = ws.kv.buffer;
    EXPECT_EQ(ws.kv.T_pad, 256);
    ASSERT_EQ(whisper_ensure_kv(ws, f32.m(), 100), AURALIS_STATUS_OK);
    EXPECT_EQ(ws.kv.buffer, first);
    // 60 states would fit in the 256 rows already there, yet T_enc has to follow the new length,
    // because the cross mask is cut by it.
    ASSERT_EQ(whisper_ensure_kv(ws, f32.m(), 60), AURALIS_STATUS_OK);
    EXPECT_EQ(ws.kv.T_enc, 60);
}

}  // namespace
