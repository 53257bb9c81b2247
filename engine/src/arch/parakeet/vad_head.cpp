/*
 * Computes a speech probability per encoder frame for one block of samples. The samples become mel
 * frames, the encoder's own subsampling shortens them, and a small head (a projection, a
 * convolution over neighbouring frames and a sigmoid output) turns each frame into one value. The
 * graph is built anew for each block in a temporary context, then allocated in the session,
 * filled, computed and read back, in that order. With length masking the valid length of the clip
 * is uploaded for each subsampling stage, and it also limits how many probabilities are returned.
 */
#include "arch/parakeet/vad_head.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>

#include "arch/parakeet/parakeet_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/graph.h"
#include "runtime/batch_inputs.h"

namespace auralis {

namespace {

constexpr const char* kVadLogPrefix = "parakeet vad";
constexpr int32_t kVadGraphNodes = 1024;
// Room for tensor records and the graph alone; the context is made with no_alloc, so mel size does
// not count against it.
constexpr size_t kContextBytes = 1048576;

// A temporary compute context, freed on every way out.
struct TemporaryContext {
    ggml_context* ctx = nullptr;
    explicit TemporaryContext(size_t bytes) {
        ggml_init_params params{bytes, nullptr, true};
        // May yield null, which the user of the struct has to check.
        ctx = ggml_init(params);
    }
    ~TemporaryContext() {
        if (ctx != nullptr) ggml_free(ctx);
    }
    TemporaryContext(const TemporaryContext&) = delete;
    TemporaryContext& operator=(const TemporaryContext&) = delete;
};

// A mask the graph did not create is null and is skipped. The length is capped at the mask's own
// frame count, so a length of 53 on a mask of 50 frames becomes 50.
void upload_stage_mask(ggml_tensor* mask, int64_t length) {
    if (mask == nullptr) return;
    const int32_t lengths[1] = {static_cast<int32_t>(std::min<int64_t>(length, mask->ne[1]))};
    upload_binary_mask(mask, lengths, static_cast<int32_t>(mask->ne[1]), 1);
}

void dump_block(const VadHeadGraph& g, int32_t block) {
    if (!dump_enabled()) return;
    const std::string prefix = "vad.b" + std::to_string(block) + ".";
    dump_tensor((prefix + "mel").c_str(), g.mel_in, "vad.mel");
    dump_tensor((prefix + "pre_encode").c_str(), g.pre_encode_out, "vad.pre_encode");
    dump_tensor((prefix + "proj").c_str(), g.proj, "vad.proj");
    dump_tensor((prefix + "ctx").c_str(), g.ctx, "vad.ctx");
    dump_tensor((prefix + "prob").c_str(), g.prob, "vad.prob");
}

}  // namespace

VadHeadGraph build_vad_head_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                  int32_t n_frames, const char* backend_name) {
    VadHeadGraph g;
    if (ctx == nullptr || n_frames < 1 || !hp.has_vad_head || w.vad_proj_w == nullptr) {
        engine_log(kLogError, "parakeet vad: invalid arg (no vad head or empty mel)");
        return g;
    }
    const bool masked = hp.length_masking != LengthMasking::kNone;
    g.mel_in = named_input(ctx, "vad.mel.in", n_frames, hp.num_mels, 1, 1);
    const ConformerConvFlags flags =
        conformer_conv_flags(backend_name, false, hp.length_masking == LengthMasking::kKestrel, false);
    // The mask inputs are requested only under length masking; otherwise the subsampling gets no
    // place to put them.
    ggml_tensor* p =
        pre_encode(ctx, w.pre_encode, g.mel_in, flags, "vad.pre_encode", kVadLogPrefix, masked ? &g.masks : nullptr);
    if (p == nullptr) return g;
    g.pre_encode_out = p;
    const int64_t d = hp.d_model, hidden = hp.vad_hidden, t = p->ne[1];
    // Drops the batch dimension, leaving one column of d_model values per frame for the matrix
    // product.
    p = ggml_reshape_2d(ctx, p, d, t);
    ggml_tensor* proj_w = ggml_reshape_2d(ctx, w.vad_proj_w, d, hidden);
    g.proj = name_tensor(ggml_silu(ctx, ggml_add(ctx, mul_mat_f32(ctx, proj_w, p), w.vad_proj_b)), "vad.proj");
    // The convolution slides along the first dimension, so time has to be moved there, and the
    // copy makes the transposed data contiguous.
    ggml_tensor* frames = ggml_cont(ctx, ggml_transpose(ctx, g.proj));  // [T, hidden]
    // Padding by half the kernel keeps the frame count for odd kernels: with kernel 5 and 50
    // frames, 50 + 2 * 2 - 5 + 1 = 50. An even kernel would give one frame more, and the reshape
    // to t frames below would then assert.
    ggml_tensor* conv = conv1d_im2col(ctx, w.vad_ctx_w, frames, 1, hp.vad_context_kernel / 2, 1);
    if (conv == nullptr) return g;
    // Shaped [1, hidden], the bias adds one value per channel across all frames.
    conv = ggml_silu(ctx, ggml_add(ctx, conv, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, hidden)));
    g.ctx = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, t, hidden))), "vad.ctx");
    ggml_tensor* out_w = ggml_reshape_2d(ctx, w.vad_out_w, hidden, 1);
    g.prob = name_tensor(ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32(ctx, out_w, g.ctx), w.vad_out_b)), "vad.prob");
    // Keeps the allocator from reusing this memory, since the values are read back after the
    // computation.
    ggml_set_output(g.prob);
    for (ggml_tensor* tensor : {g.pre_encode_out, g.proj, g.ctx}) dump_mark_output(tensor);
    g.graph = ggml_new_graph_custom(ctx, kVadGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "parakeet vad: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.prob);
    return g;
}

// Appends nothing: `probs` is replaced on success and left alone on an error. `block` serves just
// to name the dumped tensors.
auralis_status parakeet_vad_head(ParakeetSession& session, const ParakeetModel& model, const float* samples, int64_t n,
                                 int32_t block, std::vector<float>& probs) {
    const ParakeetHparams& hp = model.hparams;
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (auto s = model.frontend->compute(samples, size_t(n), mel, mels, frames, 0, 0); s) return s;
    TemporaryContext temporary(kContextBytes);
    if (temporary.ctx == nullptr) {
        engine_log(kLogError, "parakeet vad: ggml_init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const VadHeadGraph g = build_vad_head_graph(temporary.ctx, model.weights, hp, frames, model.backend_name.c_str());
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The tensors have no memory until this call, so the uploads must come after it.
    if (auto s = allocate_parakeet_graph(session, model, g.graph, kVadLogPrefix); s) return s;
    upload_values(g.mel_in, mel);
    // With length masking the length comes from the samples instead of the mel frame count: 16000
    // samples at a hop of 160 count as 100 frames, even if the frontend produced more.
    const ClipLengths clip = clip_lengths(
        hp.length_masking != LengthMasking::kNone ? n / hp.frontend.hop_length : frames, false, frames, g.prob->ne[1]);
    upload_stage_mask(g.masks.valid_s1, clip.stages[1]);
    upload_stage_mask(g.masks.valid_s2, clip.stages[2]);
    upload_stage_mask(g.masks.valid_s3, clip.stages[3]);
    // The extent masks are uploaded over their full length, unlike the valid masks, which end with
    // the clip.
    upload_stage_mask(g.masks.extent_s2, g.masks.extent_s2 != nullptr ? g.masks.extent_s2->ne[1] : 0);
    upload_stage_mask(g.masks.extent_s3, g.masks.extent_s3 != nullptr ? g.masks.extent_s3->ne[1] : 0);
    if (auto s = compute_graph(&session, g.graph, kVadLogPrefix, "graph_compute", nullptr); s) return s;
    const int64_t t = g.prob->ne[1];
    std::vector<float> all(static_cast<size_t>(t));
    ggml_backend_tensor_get(g.prob, all.data(), 0, all.size() * sizeof(float));
    // Frames past the clip's valid length at the last stage are cut off: 13 computed frames with a
    // valid length of 12 return 12 values.
    probs.assign(all.begin(), all.begin() + std::min<int64_t>(t, clip.stages[3]));
    // Must run before the return, because the dumped tensors belong to the temporary context that
    // is freed there.
    dump_block(g, block);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
