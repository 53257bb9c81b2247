/*
 * Turns one clip's audio embeddings, already in the session, into generated tokens.
 * granite_decode_clip checks that the prompt fits, lays out its ids, settles the token budget and
 * sizes the cache from it. prefill then runs the whole prompt and picks the first token from the
 * last position's logits, and steps feeds tokens back one at a time through a single reused graph.
 * Both phases share session.kv, so the cache must be prepared before either graph is built, and
 * prefill must succeed before the steps read its rows.
 */
#include "arch/granite_speech/granite_speech_clip_decoder.h"

#include <algorithm>
#include <initializer_list>

#include "arch/granite_speech/granite_speech_decoder.h"
#include "arch/granite_speech/granite_speech_graph_alloc.h"
#include "arch/granite_speech/granite_speech_run_rules.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"

namespace auralis::granite {

namespace {

constexpr const char* kRunOp = "granite run";
constexpr size_t kClipPrefillContextBytes = size_t(64) << 20;
constexpr size_t kClipStepContextBytes = size_t(32) << 20;
// The cache is sized in whole blocks of positions.
constexpr int32_t kCacheBlock = 256;

// The prompt with the audio slots in place, and where they sit.
struct PromptIds {
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    int32_t audio = 0;
    int32_t suffix = 0;
    int32_t T() const { return int32_t(ids.size()); }
};

PromptIds lay_out(const GranitePrompt& prompt, int32_t n_audio) {
    PromptIds p;
    p.prefix = int32_t(prompt.prefix.size());
    p.audio = n_audio;
    p.suffix = int32_t(prompt.suffix.size());
    p.ids = prompt.prefix;
    // The zeros only hold places, so that ids and positions line up with the audio rows. A prefix
    // of 10, 50 audio rows and a suffix of 5 give 65 ids, with the audio at 10 to 59.
    p.ids.insert(p.ids.end(), size_t(n_audio), 0);
    p.ids.insert(p.ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    return p;
}

int32_t round_up_to_block(int32_t positions) {
    // 300 positions become 512, while 256 stay 256. The sum is taken in 64 bits so that adding the
    // block size cannot overflow before the division.
    return int32_t((int64_t{positions} + kCacheBlock - 1) / kCacheBlock * kCacheBlock);
}

auralis_status fresh_context(GraniteSession& session, size_t bytes, const char* what) {
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s compute context allocation failed — out of memory.", kRunOp, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

void dump_prefill(const LmPrefillGraph& g) {
    if (!dump_enabled()) return;
    for (const ggml_tensor* tap :
         {g.token_emb, g.spliced, g.block0, g.block_mid, g.block_last, g.out_before_head, g.logits}) {
        dump_tensor(ggml_get_name(tap), tap, "decoder");
    }
}

auralis_status prefill(GraniteSession& session, const GraniteModel& model, const PromptIds& p, int32_t& first) {
    if (auto s = fresh_context(session, kClipPrefillContextBytes, "decoder"); s) return s;
    const LmPrefillGraph g = granite_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, p.T(),
                                                   p.audio, p.prefix, p.suffix, session.flash_dec);
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph_on_session(session, model, g.graph, kRunOp, "decoder prefill"); s) return s;
    upload_lm_prefill(g, p.ids, session.audio_embeddings);
    if (auto s = compute_graph(&session, g.graph, kRunOp, "decoder prefill compute", &session.decode_us); s) return s;
    // The prompt now fills cache rows 0 to T - 1. The counters move only after the computation has
    // succeeded, so a failed prefill does not mark rows as filled.
    session.kv.n_used = session.kv.n_valid = p.T();
    dump_prefill(g);
    // The graph is built with last_only set, so these logits belong to the last prompt position
    // alone and one argmax gives the first generated token.
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    first = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

auralis_status steps(GraniteSession& session, const GraniteModel& model, int32_t T, int32_t max_new, int32_t first,
                     std::vector<int32_t>& tokens) {
    if (auto s = fresh_context(session, kClipStepContextBytes, "step"); s) return s;
    // The graph spans the full cache length rather than the rows filled so far, which lets the
    // runner reuse it for each step without rebuilding.
    const LmSingleStepGraph g = granite_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                   session.kv.n_ctx, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph_on_session(session, model, g.graph, kRunOp, "decode step"); s) return s;
    LmStepRunner runner(session, session.kv, g, "granite run: step compute failed");
    LmGreedyDecode loop;
    loop.eos_id = model.vocabulary.eos_id;
    loop.budget = max_new;
    // The prompt took positions 0 to T - 1, so the first generated token is fed in at position T.
    loop.position = T;
    loop.n_kv = g.n_kv;
    loop.tag = kRunOp;
    loop.truncated_detail =
        "decode reached the generation budget before end-of-stream; the transcript may be incomplete.";
    // The runner is captured by reference, which holds because lm_greedy_decode is called while it
    // is still in scope.
    loop.step = [&runner](int32_t token, int32_t position, int32_t& next) { return runner(token, position, next); };
    return lm_greedy_decode(session, first, loop, tokens);
}

}  // namespace

int32_t granite_context_limit(const GraniteSession& session, const GraniteModel& model) {
    const int32_t positions = model.hparams.decoder.max_position_embeddings;
    // A session cap of zero or less counts as no cap, and one above the model's positions is
    // ignored. With 4096 positions, a cap of 1024 gives 1024, and a cap of 0 or 8000 gives 4096.
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

auralis_status granite_check_clip_fits(const GranitePrompt& prompt, int32_t n_audio, int32_t limit, const char* op,
                                       int32_t clip) {
    const int32_t around = int32_t(prompt.prefix.size() + prompt.suffix.size());
    return lm_check_fits(limit, n_audio, around, op, clip,
                         "Shorten the audio (see auralis_capabilities.max_audio_ms), split it into segments, or "
                         "shorten the transcript prefix.");
}

auralis_status granite_decode_clip(GraniteSession& session, const GraniteModel& model, const GranitePrompt& prompt,
                                   const auralis_run_params* params, int32_t limit, std::vector<int32_t>& tokens) {
    if (auto s = granite_check_clip_fits(prompt, session.n_audio, limit, kRunOp); s) return s;
    const PromptIds p = lay_out(prompt, session.n_audio);
    const int32_t T = p.T();
    // The wanted budget is raised to the output reserve first and cut to the remaining room
    // second, so the context limit wins. With a limit of 1000, a prompt of 900 and a wanted budget
    // of 200, 100 tokens remain.
    int32_t budget = std::max(kLmOutputReserveTokens, granite_gen_budget(model, params, p.audio));
    budget = std::max(std::min(budget, limit - T), 0);
    const DecoderHparams& d = model.hparams.decoder;
    if (auto s = lm_run_kv_prepare(session.kv, model.devices.primary, round_up_to_block(std::min(limit, T + budget)),
                                   {d.n_kv_heads, d.head_dim, d.n_layers}, session.kv_type, kRunOp);
        s) {
        return s;
    }
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    int32_t first = 0;
    if (auto s = prefill(session, model, p, first); s) return s;
    // Rounding can make the cache longer than the limit, for example 1024 rows for a limit of
    // 1000, so the room is bounded by both the cache and the limit.
    const int32_t max_new = std::min({budget, session.kv.n_ctx - T, limit - T});
    return steps(session, model, T, max_new, first, tokens);
}

}  // namespace auralis::granite
