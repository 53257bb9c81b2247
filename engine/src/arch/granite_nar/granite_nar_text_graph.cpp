/*
 * Builds the refinement pass as a ggml graph and does the host-side work on either side of it. The
 * hypothesis is first spread over slots, whose count then sizes the graph along with the audio
 * count. The graph joins audio embeddings and slot embeddings into one sequence, runs it through
 * the text blocks and reads out the slot part alone, as logits or as best tokens in chunks.
 * Collapsing the predicted slot ids gives the final tokens, so the slots need the same filler id
 * at both ends. Nothing is computed here: the caller fills the three inputs and runs the graph.
 */
#include "arch/granite_nar/granite_nar_text_graph.h"

#include <algorithm>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/graph.h"

namespace auralis::granite_nar {

namespace {

// Room for the whole graph, fixed before any node is added. Text blocks and argmax chunks both
// draw on it, so a deeper model or a much longer hypothesis uses up more of it.
constexpr int32_t kTextGraphNodes = 16384;
constexpr int32_t kMinSlots = 8;
// Bounds the logits alive for one argmax to 256 × vocab values. 600 slots are read as chunks of
// 256, 256 and 88.
constexpr int64_t kTextArgmaxChunk = 256;
// ggml's rotation type that turns dimension i with dimension i + head_dim / 2.
constexpr int kRopeNeox = 2;

ggml_tensor* rms_norm_times(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* heads, ggml_tensor* positions, const GraniteNarHparams& hp) {
    // The rotation takes one position per entry of dimension 2, so heads must still be [hd, heads,
    // N] here; attend permutes them afterwards.
    return ggml_rope_ext(ctx, heads, positions, nullptr, hp.dec_head_dim, kRopeNeox, hp.dec_max_pos, hp.dec_rope_theta,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Key or value heads [hd, heads, N] as [hd, N, heads], each key/value head
// repeated for its group of query heads when `groups` > 1.
ggml_tensor* heads_by_token(ggml_context* ctx, ggml_tensor* t, int64_t groups) {
    const int64_t hd = t->ne[0], heads = t->ne[1], n = t->ne[2];
    // Permuting only changes the strides; the copy makes the data contiguous, which the reshapes
    // below need.
    ggml_tensor* by_head = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, N, heads]
    if (groups == 1) return by_head;
    // The extra dimension sits inside the head dimension, so copies of one head end up side by
    // side: heads 0, 1 with two groups become 0, 0, 1, 1, in step with the query heads they serve.
    by_head = ggml_reshape_4d(ctx, by_head, hd, n, 1, heads);
    by_head = ggml_repeat_4d(ctx, by_head, hd, n, groups, heads);
    return ggml_reshape_3d(ctx, by_head, hd, n, groups * heads);
}

// q [hd, nh, N], k and v [hd, nkv, N] → the heads joined [nh × hd, N].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const GraniteNarHparams& hp,
                    bool flash) {
    const int64_t n = q->ne[2], width = int64_t(hp.dec_n_heads) * hp.dec_head_dim;
    const float scale = hp.dec_attention_multiplier;
    ggml_tensor* q_by_head = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, N, nh]
    // Flash attention shares key/value heads among the query heads itself, so they are passed
    // unrepeated, and its result already has the heads next to each other.
    if (flash) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q_by_head, heads_by_token(ctx, k, 1), heads_by_token(ctx, v, 1),
                                               nullptr, scale, 0.0f, 0.0f);  // [hd, nh, N]
        return ggml_reshape_2d(ctx, out, width, n);
    }
    // The division must leave no remainder, or the repeated heads would not match the query heads
    // in the product below.
    const int64_t groups = hp.dec_n_heads / hp.dec_n_kv_heads;
    ggml_tensor* keys = heads_by_token(ctx, k, groups);
    ggml_tensor* values = heads_by_token(ctx, v, groups);
    ggml_tensor* scores = ggml_mul_mat(ctx, keys, q_by_head);  // [N keys, N queries, nh]
    // The configured multiplier takes the place of the usual 1 / sqrt(head_dim), and the null mask
    // lets audio and slots see each other in both directions.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* values_t = ggml_cont(ctx, ggml_transpose(ctx, values));  // [N, hd, nh]
    ggml_tensor* out = ggml_mul_mat(ctx, values_t, probs);                // [hd, N, nh]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, nh, N]
    return ggml_reshape_2d(ctx, out, width, n);
}

// The tied output head over slots [D, count].
ggml_tensor* slot_logits(ggml_context* ctx, const GraniteNarWeights& w, ggml_tensor* slots) {
    return mul_mat_f32(ctx, w.token_embd, slots);
}

}  // namespace

void granite_nar_draft_slots(const std::vector<int32_t>& hypothesis, int32_t filler, std::vector<int32_t>& slots) {
    // Three tokens need 7 slots and get 8, with fillers at 0, 2, 4, 6 and 7; five tokens get 11.
    // An empty hypothesis still gives 8 fillers, so the graph has slots to predict. The last token
    // lands on 2n - 1, inside the 2n + 1 slots.
    const size_t count = std::max(size_t(kMinSlots), 2 * hypothesis.size() + 1);
    slots.assign(count, filler);
    for (size_t i = 0; i < hypothesis.size(); ++i) slots[2 * i + 1] = hypothesis[i];
}

ggml_tensor* granite_nar_text_block(ggml_context* ctx, ggml_tensor* x, const GraniteNarTextBlock& b,
                                    const GraniteNarHparams& hp, int64_t n_tokens, ggml_tensor* positions, bool flash) {
    const float eps = hp.dec_rms_norm_eps, residual = hp.dec_residual_multiplier;
    const int64_t hd = hp.dec_head_dim;
    ggml_tensor* a = rms_norm_times(ctx, x, b.norm_attn_weight, eps);
    ggml_tensor* q = ggml_reshape_3d(ctx, mul_mat_f32(ctx, b.q_weight, a), hd, hp.dec_n_heads, n_tokens);
    ggml_tensor* k = ggml_reshape_3d(ctx, mul_mat_f32(ctx, b.k_weight, a), hd, hp.dec_n_kv_heads, n_tokens);
    ggml_tensor* v = ggml_reshape_3d(ctx, mul_mat_f32(ctx, b.v_weight, a), hd, hp.dec_n_kv_heads, n_tokens);
    // Position enters through queries and keys alone; the values stay unrotated.
    q = rotate(ctx, q, positions, hp);
    k = rotate(ctx, k, positions, hp);
    ggml_tensor* heads = attend(ctx, q, k, v, hp, flash);
    x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32(ctx, b.o_weight, heads), residual));
    // The feed-forward branch reads x after attention was added, so the two branches run in
    // sequence, not side by side.
    ggml_tensor* f = rms_norm_times(ctx, x, b.norm_ffn_weight, eps);
    ggml_tensor* gated =
        ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32(ctx, b.gate_weight, f)), mul_mat_f32(ctx, b.up_weight, f));
    return ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32(ctx, b.down_weight, gated), residual));
}

GraniteNarTextGraph granite_nar_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                              const GraniteNarHparams& hp, int32_t n_audio, int32_t n_slots, bool flash,
                                              bool want_logits) {
    GraniteNarTextGraph g;
    if (ctx == nullptr || n_audio <= 0 || n_slots <= 0) {
        engine_log(kLogError, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_slots);
        return g;
    }
    g.n_audio = n_audio;
    g.n_slots = n_slots;
    g.n_tokens = n_audio + n_slots;
    const int64_t d = hp.dec_hidden;
    g.audio_in = named_input(ctx, "dec.audio_in", d, n_audio, 1, 1);
    g.text_ids = typed_input(ctx, GGML_TYPE_I32, "dec.text_ids", n_slots);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.positions", g.n_tokens);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kTextGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* slots = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    // Concatenation needs both sides in one type, and the audio input is F32.
    if (slots->type != GGML_TYPE_F32) slots = ggml_cast(ctx, slots, GGML_TYPE_F32);
    g.flat_embeds = name_tensor(ggml_concat(ctx, g.audio_in, slots, 1), "dec.flat_embeds");
    dump_mark_output(g.flat_embeds);
    // The multiplier falls on audio and slots alike, which is why the audio must come in already
    // divided by it.
    ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.dec_embedding_multiplier);
    for (const GraniteNarTextBlock& b : w.text_blocks) {
        x = granite_nar_text_block(ctx, x, b, hp, g.n_tokens, g.positions, flash);
    }
    x = rms_norm_times(ctx, x, w.output_norm, hp.dec_rms_norm_eps);
    // Drops the audio rows: with 100 audio embeddings and 11 slots, rows 100 to 110 remain. The
    // norm runs before the cut, but works row by row.
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, n_slots, x->nb[1], size_t(n_audio) * x->nb[1]));
    if (want_logits) {
        ggml_tensor* logits = slot_logits(ctx, w, x);
        const float divisor = hp.dec_logits_scaling;
        // A divisor of 1 or one that is not positive leaves the logits as they are. The argmax
        // branch skips the scaling, as a positive divisor cannot change which token is largest.
        if (divisor > 0.0f && divisor != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / divisor);
        g.text_logits = name_tensor(logits, "dec.text_logits");
        ggml_set_output(g.text_logits);
        ggml_build_forward_expand(graph, g.text_logits);
    } else {
        for (int64_t first = 0; first < n_slots; first += kTextArgmaxChunk) {
            const int64_t count = std::min(kTextArgmaxChunk, int64_t(n_slots) - first);
            ggml_tensor* chunk = ggml_view_2d(ctx, x, d, count, x->nb[1], size_t(first) * x->nb[1]);
            ggml_tensor* best = ggml_argmax(ctx, slot_logits(ctx, w, chunk));
            // Marked as an output so that the allocator does not reuse its memory before the
            // caller has read it.
            ggml_set_output(best);
            ggml_build_forward_expand(graph, best);
            g.argmax_chunks.push_back(best);
        }
    }
    ggml_build_forward_expand(graph, g.flat_embeds);
    g.graph = graph;
    return g;
}

void granite_nar_slot_argmax(const float* logits, int32_t vocab, int32_t n_slots, int32_t filler,
                             std::vector<int32_t>& tokens) {
    // A negative slot count gives no slots. With a vocabulary below two every slot stays 0, which
    // collapses to a single 0, or to nothing when 0 is the filler.
    std::vector<int32_t> best(size_t(std::max(n_slots, 0)), 0);
    for (int32_t s = 0; s < n_slots && vocab >= 2; ++s) {
        const float* row = logits + size_t(s) * size_t(vocab);
        best[size_t(s)] = int32_t(std::max_element(row, row + vocab) - row);
    }
    granite_nar_collapse(best, filler, tokens);
}

void granite_nar_collapse(const std::vector<int32_t>& slot_ids, int32_t filler, std::vector<int32_t>& tokens) {
    // Cleared before the slots are read, so tokens and slot_ids must be different vectors.
    tokens.clear();
    int32_t previous = -1;
    for (int32_t id : slot_ids) {
        if (id != filler && id != previous) tokens.push_back(id);
        // Fillers are remembered too, so a filler between two equal tokens keeps both: with filler
        // 9, the slots 5 5 9 5 7 give 5 5 7.
        previous = id;
    }
}

}  // namespace auralis::granite_nar
