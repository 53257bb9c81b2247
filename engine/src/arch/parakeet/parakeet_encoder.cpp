/*
 * Builds the encoder graph of this architecture by hanging two hooks on the shared FastConformer
 * builder, and fills the language prompt's input once the graph is allocated. The hook before the
 * blocks can gather frames, declares the speaker masks and adds the speaker kernels; the hook
 * after the blocks joins a one-hot prompt to each frame and projects the result. Both hooks record
 * the inputs they declare in the ParakeetEncoderGraph, and a null field there tells the caller
 * that the graph has no such input to fill.
 */
#include "arch/parakeet/parakeet_encoder.h"

#include <vector>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// What the two hooks receive through their `user` pointer. It holds references into
// build_parakeet_encoder's frame, so the hooks may run only while that call is active.
struct ExtensionState {
    const ParakeetWeights& w;
    const ParakeetHparams& hp;
    ParakeetEncoderGraph& g;
    const SpeakerGate* gate;
};

// x + W3 relu(W0 input + b0) + b3.
ggml_tensor* speaker_kernel_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* input, ggml_tensor* w0,
                                 ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3) {
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w0, input), b0));
    return ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, w3, h), b3));
}

// The gated clip: the kept frames, then the two masks over them.
ggml_tensor* gate_frames(ggml_context* ctx, ParakeetEncoderGraph& g, const SpeakerGate& gate, ggml_tensor* x) {
    // With keep 0 all frames go on. With keep 12 on a clip of 50 subsampled frames, x shrinks to
    // 12 frames and the caller has to supply 12 row indices.
    if (gate.keep > 0) {
        g.keep_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, gate.keep);
        ggml_set_name(g.keep_in, "mt_keep.in");
        ggml_set_input(g.keep_in);
        x = name_tensor(ggml_get_rows(ctx, x, g.keep_in), "enc.pre_encode.mt_gathered");
    }
    // The masks are sized after the gathering, so they have one value per kept frame and not per
    // original frame.
    g.spk_mask_in = named_input(ctx, "spk_mask.in", 1, x->ne[1], 1, 1);
    g.bg_mask_in = named_input(ctx, "bg_mask.in", 1, x->ne[1], 1, 1);
    return x;
}

ggml_tensor* before_blocks(void* user, ggml_context* ctx, ggml_tensor* x) {
    auto& state = *static_cast<ExtensionState*>(user);
    // This has to come first, because it creates the masks that the next call reads from the graph
    // record. Without a gate both are still null and the kernels take their unmasked form.
    if (state.gate != nullptr) x = gate_frames(ctx, state.g, *state.gate, x);
    return inject_speaker_kernels(ctx, state.w, x, state.g.spk_mask_in, state.g.bg_mask_in);
}

ggml_tensor* after_blocks(void* user, ggml_context* ctx, ggml_tensor* x) {
    auto& state = *static_cast<ExtensionState*>(user);
    return apply_prompt(ctx, state.w, state.hp, x, "parakeet encoder", state.g);
}

}  // namespace

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* spk_mask,
                                    ggml_tensor* bg_mask) {
    if (w.speaker_kernels.empty()) return x;
    for (const SpeakerKernelWeights& k : w.speaker_kernels) {
        if (k.layer != 0) continue;
        // The [1, T] mask is broadcast over the d values of each frame, so a 0 blanks the kernel's
        // input there; x itself is still added in full by the residual.
        ggml_tensor* input = spk_mask != nullptr ? ggml_mul(ctx, x, spk_mask) : x;
        x = speaker_kernel_step(ctx, x, input, k.w0, k.b0, k.w3, k.b3);
        if (!k.has_background) continue;
        // With an all-zero input W0 contributes nothing and the hidden layer is just relu(b0), so
        // the first multiplication is left out. The result is one vector of d values, which
        // ggml_add repeats over all frames.
        if (spk_mask == nullptr) {
            ggml_tensor* g = ggml_relu(ctx, k.bg_b0);
            x = ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, k.bg_w3, g), k.bg_b3));
        } else if (bg_mask != nullptr) {
            // x already carries the foreground kernel's output at this point, so swapping the two
            // steps would change the result.
            x = speaker_kernel_step(ctx, x, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3);
        }
    }
    return name_tensor(x, "enc.pre_encode.spk_injected");
}

ggml_tensor* apply_prompt(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ggml_tensor* x,
                          const char* op, ParakeetEncoderGraph& g) {
    // The input copies x's frame and batch counts, which the concatenation along dimension 0
    // requires. With 1024 features and 128 prompts, prompt_w0 sees 1152 values per frame.
    g.prompt_one_hot = named_input(ctx, "prompt.one_hot.in", hp.num_prompts, x->ne[1], x->ne[2], 1);
    if (g.prompt_one_hot == nullptr) {
        engine_log(kLogError, "%s: failed to allocate prompt.one_hot.in tensor", op);
        return nullptr;
    }
    ggml_tensor* y = ggml_concat(ctx, x, g.prompt_one_hot, 0);
    y = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.prompt_w0, y), w.prompt_b0));
    y = ggml_add(ctx, mul_mat_f32(ctx, w.prompt_w2, y), w.prompt_b2);
    g.enc_prompted = name_tensor(y, "enc.prompted");
    dump_mark_output(y);
    return y;
}

ParakeetEncoderGraph build_parakeet_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                            int32_t n_frames, int32_t attention_type, const char* backend_name,
                                            int32_t batch, bool padding_masks, const EncoderWindow* window,
                                            const SpeakerGate* gate) {
    ParakeetEncoderGraph g;
    // When any of these conditions fails the gate is dropped and no mask or keep input is
    // declared, so a caller must test those fields before filling them.
    const bool gated = gate != nullptr && batch <= 1 && hp.has_speaker_kernels;
    ExtensionState state{w, hp, g, gated ? gate : nullptr};
    EncoderExtension extension;
    if (hp.has_speaker_kernels) extension.before_blocks = before_blocks;
    if (hp.has_prompt) extension.after_blocks = after_blocks;
    extension.user = &state;
    // The hooks write to g during this call. Assigning just the encoder member afterwards keeps
    // the inputs they recorded.
    g.encoder = build_fastconformer_encoder(ctx, w, hp, n_frames, attention_type, backend_name, batch, padding_masks,
                                            &extension, window);
    return g;
}

// A named language needs an exact match and does not fall back to the automatic prompt. Null or an
// empty string takes the automatic id, or else the first dictionary entry.
int32_t prompt_id_of(const ParakeetHparams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    if (language != nullptr && language[0] != '\0') {
        for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
            if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
        }
        return -1;
    }
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

auralis_status upload_prompt(const ParakeetEncoderGraph& g, const ParakeetHparams& hp, const char* language,
                             const char* op) {
    // Without a prompt input the language is not looked at, so any value passes here.
    if (g.prompt_one_hot == nullptr) return AURALIS_STATUS_OK;
    const int32_t id = prompt_id_of(hp, language);
    if (id < 0) {
        const bool given = language != nullptr;
        engine_log(kLogError, "%s: language %s%s%s not in prompt dictionary", op, given ? "\"" : "",
                   given ? language : "<null>", given ? "\"" : "");
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // An id at or past num_prompts would set a value in the next frame's row, or past the end of
    // the array on the last frame.
    if (id >= hp.num_prompts) {
        engine_log(kLogError, "%s: prompt_id %d out of range [0, %d)", op, id, hp.num_prompts);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // [num_prompts, T, B]: every frame of every clip takes the same id.
    const int64_t frames = g.prompt_one_hot->ne[1] * g.prompt_one_hot->ne[2];
    std::vector<float> one_hot(size_t(hp.num_prompts * frames), 0.0f);
    // Each frame owns num_prompts consecutive values: with 128 prompts, id 3 on frame 2 sets
    // element 259.
    for (int64_t t = 0; t < frames; ++t) one_hot[size_t(t * hp.num_prompts + id)] = 1.0f;
    upload_values(g.prompt_one_hot, one_hot);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
