/*
 * Fills a record of tensor handles by asking the binder for names with extents derived from the
 * hyper-parameters, so a file whose sizes disagree with its own metadata is refused at load. The
 * entry point binds the shared encoder first, then one head, then the optional prompt,
 * speaker-kernel and VAD parts that the flags switch on. Information flows the other way only for
 * the CTC head, whose class count is read from the tensor and stored in the hyper-parameters. The
 * first failure ends the run.
 */
#include "arch/parakeet/parakeet_weights.h"

#include "base/log.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Needs the context besides the binder because the class count is not known beforehand: it is
// taken from the third extent of the weight. A weight of {1, d_model, 1025} therefore demands a
// bias of {1025} and gives 1025 classes.
bool bind_ctc(ggml_context* ctx, Binder& bind, ParakeetHparams& hp, ParakeetWeights& w) {
    const ggml_tensor* head = ggml_get_tensor(ctx, "head.ctc.weight");
    if (head == nullptr) {
        engine_log(kLogError, "parakeet: missing tensor \"head.ctc.weight\"");
        return false;
    }
    const int64_t n = head->ne[2];
    if (n < 2) {
        engine_log(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return false;
    }
    // The last weight extent matches by construction, so this effectively checks the leading 1,
    // the encoder width and that the bias agrees on n.
    if (!bind(w.ctc_w, "head.ctc.weight", kMatrixTypes, {1, hp.d_model, n}) ||
        !bind(w.ctc_b, "head.ctc.bias", kVectorTypes, {n})) {
        return false;
    }
    // Written only after both tensors are bound, so a failed head leaves the earlier count in
    // place.
    hp.ctc_classes = static_cast<int32_t>(n);
    return true;
}

bool bind_transducer(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t h = hp.predictor_hidden, v = hp.predictor_vocab, j = hp.joint_hidden;
    if (!bind(w.pred_embed, "pred.embed.weight", kMatrixTypes, {h, v})) return false;
    if (!bind.layers_present("stt.parakeet.predictor.n_layers", hp.predictor_layers, "pred.lstm.", ".Wx",
                             "predictor")) {
        return false;
    }
    // Replaces entries from an earlier call with null handles and fixes the size, which keeps the
    // reference taken in the loop valid.
    w.pred_layers.assign(static_cast<size_t>(hp.predictor_layers), LstmLayerWeights{});
    for (int i = 0; i < hp.predictor_layers; ++i) {
        LstmLayerWeights& layer = w.pred_layers[static_cast<size_t>(i)];
        // The four LSTM gate blocks share one tensor, hence 4 * h: with h = 640 each matrix is
        // {640, 2560} and the bias {2560}. Input and recurrent matrices have equal extents because
        // embeddings and layer outputs are both h wide.
        if (!bind.formatted(layer.wx, "pred.lstm.", i, "Wx", kMatrixTypes, {h, 4 * h}) ||
            !bind.formatted(layer.wh, "pred.lstm.", i, "Wh", kMatrixTypes, {h, 4 * h}) ||
            !bind.formatted(layer.bias, "pred.lstm.", i, "bias", kVectorTypes, {4 * h})) {
            return false;
        }
    }
    // The joint output covers the predictor vocabulary plus the extra outputs; v = 1025 with 5
    // extras requires {j, 1030}.
    const int64_t n = v + hp.joint_extra_outputs;
    return bind(w.joint_enc_w, "joint.enc.weight", kMatrixTypes, {hp.d_model, j}) &&
           bind(w.joint_enc_b, "joint.enc.bias", kVectorTypes, {j}) &&
           bind(w.joint_pred_w, "joint.pred.weight", kMatrixTypes, {h, j}) &&
           bind(w.joint_pred_b, "joint.pred.bias", kVectorTypes, {j}) &&
           bind(w.joint_out_w, "joint.out.weight", kMatrixTypes, {j, n}) &&
           bind(w.joint_out_b, "joint.out.bias", kVectorTypes, {n});
}

bool bind_prompt(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model, hidden = hp.prompt_hidden;
    return bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrixTypes, {d + hp.num_prompts, hidden}) &&
           bind(w.prompt_b0, "prompt.mlp.0.bias", kVectorTypes, {hidden}) &&
           bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrixTypes, {hidden, d}) &&
           bind(w.prompt_b2, "prompt.mlp.2.bias", kVectorTypes, {d});
}

// Appends one record per listed layer, in list order. Tensor names use the encoder layer number,
// not the list position: for layers {0, 5} the second record binds the tensors numbered 5.
// Consumers must therefore match on the stored layer.
bool bind_speaker_kernels(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model;
    w.speaker_kernels.clear();
    w.speaker_kernels.reserve(hp.spk_kernel_layers.size());
    for (int32_t layer : hp.spk_kernel_layers) {
        SpeakerKernelWeights k;
        k.layer = layer;
        k.has_background = hp.add_bg_spk_kernel;
        const char* fg = "enc.spk_kernel.";
        const char* bg = "enc.bg_spk_kernel.";
        bool ok = bind.formatted(k.w0, fg, layer, "0.weight", kMatrixTypes, {d, d}) &&
                  bind.formatted(k.b0, fg, layer, "0.bias", kVectorTypes, {d}) &&
                  bind.formatted(k.w3, fg, layer, "3.weight", kMatrixTypes, {d, d}) &&
                  bind.formatted(k.b3, fg, layer, "3.bias", kVectorTypes, {d});
        // Background handles stay null when the model has no such kernels, so has_background must
        // be tested before using them.
        if (ok && k.has_background) {
            ok = bind.formatted(k.bg_w0, bg, layer, "0.weight", kMatrixTypes, {d, d}) &&
                 bind.formatted(k.bg_b0, bg, layer, "0.bias", kVectorTypes, {d}) &&
                 bind.formatted(k.bg_w3, bg, layer, "3.weight", kMatrixTypes, {d, d}) &&
                 bind.formatted(k.bg_b3, bg, layer, "3.bias", kVectorTypes, {d});
        }
        if (!ok) return false;
        w.speaker_kernels.push_back(k);
    }
    return true;
}

// Convolution weights are laid out as kernel width, input channels, output channels. The channels
// run d to hv, hv to hv, then hv to 1, which leaves one value per frame; only the middle step
// looks at neighbouring frames, kv wide.
bool bind_vad_head(Binder& bind, const ParakeetHparams& hp, ParakeetWeights& w) {
    const int64_t d = hp.d_model, hv = hp.vad_hidden, kv = hp.vad_context_kernel;
    return bind(w.vad_proj_w, "vad.proj.weight", kKernelTypes, {1, d, hv}) &&
           bind(w.vad_proj_b, "vad.proj.bias", kVectorTypes, {hv}) &&
           bind(w.vad_ctx_w, "vad.ctx.weight", kKernelTypes, {kv, hv, hv}) &&
           bind(w.vad_ctx_b, "vad.ctx.bias", kVectorTypes, {hv}) &&
           bind(w.vad_out_w, "vad.out.weight", kKernelTypes, {1, hv, 1}) &&
           bind(w.vad_out_b, "vad.out.bias", kVectorTypes, {1});
}

}  // namespace

// On failure the record may be partly filled, since handles bound before the failing tensor
// remain. Use it only after an OK status.
auralis_status parakeet_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kParakeetLogPrefix);
    if (!bind_fastconformer(bind, hp, w, "stt.parakeet.encoder.n_layers")) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const bool head_ok =
        hp.head_kind == ParakeetHeadKind::ctc ? bind_ctc(ctx, bind, hp, w) : bind_transducer(bind, hp, w);
    if (!head_ok) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_prompt && !bind_prompt(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_speaker_kernels && !bind_speaker_kernels(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (hp.has_vad_head && !bind_vad_head(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
