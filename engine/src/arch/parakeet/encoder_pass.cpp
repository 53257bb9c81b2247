/*
 * Carries out the steps of one encoder pass on state held by the session. The order matters: the
 * fresh context comes first, the caller builds the graph in it, allocation gives the input tensors
 * memory, the uploads fill them, and only then can the graph be computed. The scheduler outlives a
 * pass and is reset for each graph, while the context is replaced. Failures are logged with the
 * caller's `op` and returned as a status.
 */
#include "arch/parakeet/encoder_pass.h"

#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/parakeet/encoder_inputs.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

// The context is created without data allocation, so this space holds only tensor and graph
// records, not tensor contents.
constexpr size_t kComputeContextBytes = 4194304;
constexpr int32_t kSchedulerGraphSize = 8192;

// The chunked attention mask: one [T, T] mask without chunking; with
// chunking one block of ceil(T / P) chunks per clip.
std::vector<float> chunked_mask(const EncoderGraph& g, const ParakeetHparams& hp, int64_t t,
                                std::span<const int64_t> valid) {
    // Returns the values in the order the mask tensor stores them. Without chunking the valid
    // lengths play no part. With chunking, each clip adds a block of equal size, because all clips
    // share the same T.
    std::vector<float> mask, block;
    const int64_t l = hp.att_context_left, r = hp.att_context_right;
    if (g.chunk_size < 1) {
        fill_square_chunk_mask(mask, t, l, r);
        return mask;
    }
    for (const int64_t v : valid) {
        // An empty clip counts as one frame, so its first query still has a key to attend to.
        const int64_t clip_valid = std::max<int64_t>(v, 1);
        if (hp.att_context_style == kAttChunkedLimited) {
            // Turns the context in frames into whole chunks: l = 70 and r = 6 give chunks of 7
            // frames with 10 chunks to the left, so 77 columns.
            fill_chunk_limited_mask(block, clip_valid, t, r + 1, r < 0 ? 0 : l / (r + 1));
        } else {
            fill_local_window_mask(block, clip_valid, t, g.chunk_size, l, r);
        }
        mask.insert(mask.end(), block.begin(), block.end());
    }
    return mask;
}

}  // namespace

// Tensors made in the old context become invalid here, so the caller must build its graph again
// afterwards.
auralis_status fresh_compute_context(ParakeetSession& session, const char* op) {
    if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
    ggml_init_params params{kComputeContextBytes, nullptr, true};
    session.compute_ctx = ggml_init(params);
    // The last output pointed into the context just freed. It is cleared before the check below,
    // so a failed init leaves no dangling pointer either.
    session.last_encoder_output = nullptr;
    if (session.compute_ctx == nullptr) {
        engine_log(kLogError, "%s: ggml_init for compute_ctx failed", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status allocate_encoder_graph(ParakeetSession& session, const ParakeetModel& model, ggml_cgraph* graph,
                                      const char* op) {
    if (session.sched == nullptr) {
        // The scheduler call takes a pointer to non-const handles, hence the local copy. The order
        // of the backends is their priority.
        std::vector<ggml_backend_t> backends = model.devices.backends;
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), kSchedulerGraphSize,
                                               false, true);
        if (session.sched == nullptr) {
            engine_log(kLogError, "%s: ggml_backend_sched_new failed", op);
            return AURALIS_STATUS_BACKEND_ERROR;
        }
    }
    // Drops the assignments and allocations of the previous graph. Without it the scheduler would
    // not accept a new one.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, "parakeet", 0, -1)) {
        engine_log(kLogError, "%s: ggml_backend_sched_alloc_graph failed", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// Does nothing and succeeds when the graph has no prompt input, whatever the language. The graph
// must already be allocated.
auralis_status upload_prompt(const EncoderGraph& g, const ParakeetHparams& hp, const char* language, const char* op) {
    if (g.prompt_one_hot == nullptr) return AURALIS_STATUS_OK;
    const int32_t id = prompt_id_of(hp, language);
    if (id < 0) {
        const bool given = language != nullptr;
        engine_log(kLogError, "%s: language %s%s%s not in prompt dictionary", op, given ? "\"" : "",
                   given ? language : "<null>", given ? "\"" : "");
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The id comes from the model's own tables, so one that is too large is reported as a model
    // error, not as a wrong language. It would also write outside its row below.
    if (id >= hp.num_prompts) {
        engine_log(kLogError, "%s: prompt_id %d out of range [0, %d)", op, id, hp.num_prompts);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // [num_prompts, T, B]: every frame of every clip takes the same id.
    const int64_t frames = g.prompt_one_hot->ne[1] * g.prompt_one_hot->ne[2];
    // Frames lie one after another, num_prompts values each: with 4 prompts and id 2, the ones
    // fall at indices 2, 6, 10 and so on.
    std::vector<float> one_hot(size_t(hp.num_prompts * frames), 0.0f);
    for (int64_t t = 0; t < frames; ++t) one_hot[size_t(t * hp.num_prompts + id)] = 1.0f;
    upload_values(g.prompt_one_hot, one_hot);
    return AURALIS_STATUS_OK;
}

void upload_attention_inputs(ParakeetSession& session, const EncoderGraph& g, const ParakeetHparams& hp, int64_t t,
                             std::span<const int64_t> valid, bool dump) {
    if (g.pos_emb_in != nullptr) {
        // The row count is read from the tensor, so the table fits what the graph declared. The
        // session's vectors are reused to avoid allocating them on each pass.
        const int64_t n = g.pos_emb_in->ne[1];
        fill_position_table(session.pos_table, session.inv_freq, hp.d_model, n, position_centre(g, hp, n));
        upload_values(g.pos_emb_in, session.pos_table);
        if (dump) {
            const int64_t dims[2] = {n, hp.d_model};
            dump_host_f32("enc.pos_emb", session.pos_table.data(), int64_t(session.pos_table.size()), dims, 2,
                          "encoder.pos_emb");
        }
    }
    if (g.chunked_mask_in == nullptr) return;
    const std::vector<float> mask = chunked_mask(g, hp, t, valid);
    upload_values(g.chunked_mask_in, mask);
    if (dump) {
        // ggml puts the fastest-moving dimension first, while the dump takes rows before columns,
        // so the row width ne[0] goes last.
        const int64_t dims[2] = {int64_t(mask.size()) / g.chunked_mask_in->ne[0], g.chunked_mask_in->ne[0]};
        dump_host_f32("enc.attn.chunked_mask", mask.data(), int64_t(mask.size()), dims, 2,
                      "encoder.attn.chunked_mask");
    }
}

// Needs an allocated graph with its inputs uploaded. The time is stored only on success, so after
// a failure the session keeps the value of an earlier pass.
auralis_status compute_encoder(ParakeetSession& session, ggml_cgraph* graph, const char* op, const char* step) {
    const int64_t start = ggml_time_us();
    default_thread_count(session.sched, session.n_threads);
    const ggml_status computed = ggml_backend_sched_graph_compute(session.sched, graph);
    if (computed != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: %s failed (%d)", op, step, int(computed));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    session.encode_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
