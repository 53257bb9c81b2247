/*
 * Binds the tensors of a SenseVoice file into the weight record, checking them against the types
 * and shapes the hyper-parameters imply. The hyper-parameters and the tokenizer's size must
 * therefore be known first.
 */
#include "arch/sensevoice/sensevoice_weights.h"

#include "base/log.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// The values are positional, so their order has to follow the fields of SanmEncoderShape.
SanmEncoderShape encoder_shape(const SenseVoiceHparams& hp) {
    return {hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size, hp.n_blocks, hp.tp_blocks};
}

}  // namespace

auralis_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHparams& hp, SenseVoiceWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (hp.vocab_size <= 0) {
        engine_log(kLogError, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                   hp.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    Binder bind(ctx, kSenseVoiceLogPrefix);
    const int64_t d = hp.d_model, in = hp.d_input, vocab = hp.vocab_size;
    // The && chain stops at the first failed binding and leaves the later handles unbound. Shapes
    // are in ggml order, innermost first, so {in, 16} means 16 rows of d_input values.
    const bool ok = bind(w.cmvn_shift, "frontend.cmvn.shift", kVectorTypes, {in}) &&
                    bind(w.cmvn_scale, "frontend.cmvn.scale", kVectorTypes, {in}) &&
                    bind(w.prefix_table, "enc.embed.weight", kVectorTypes, {in, kSenseVoicePrefixRows}) &&
                    bind_sanm_encoder(bind, "stt.sensevoice.encoder.", encoder_shape(hp), w.encoder) &&
                    bind(w.ctc_weight, "ctc.head.weight", kMatrixTypes, {d, vocab}) &&
                    bind(w.ctc_bias, "ctc.head.bias", kVectorTypes, {vocab});
    return ok ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
