/*
 * Loads the diarizer that a GGUF file may embed beside the encoder and readies it for use. Binding
 * has to run first: it creates model.diarizer, and the finishing step returns OK without doing
 * anything while that pointer is null. Each step hands the first non-zero status straight back,
 * and a diarizer whose frames do not line up with the encoder's is refused at bind time.
 */
#include "arch/parakeet/embedded_diarizer.h"

#include <string>

#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis {

namespace {

constexpr const char* kDefaultPrefix = "sortformer.";

// The multitalker run reads diarization frames as encoder frames.
auralis_status check_frames(const SortformerHparams& diarizer, const ParakeetHparams& hp) {
    // Widened to 64 bits before multiplying, so the product cannot overflow. A hop of 160 samples
    // with factor 8 gives 1280, which frame_hop must equal exactly.
    const int64_t encoder_frame = int64_t{hp.frontend.hop_length} * hp.subsampling_factor;
    if (diarizer.frame_hop == encoder_frame && diarizer.subsampling_factor == hp.subsampling_factor) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "parakeet: embedded diarizer frame of %d samples differs from the encoder frame of %lld samples",
               diarizer.frame_hop, static_cast<long long>(encoder_frame));
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

auralis_status bind_embedded_diarizer(const gguf_context* gguf, ParakeetModel& model) {
    bool embedded = false;
    if (auto s = gguf_opt_bool(gguf, "stt.parakeet.diarizer.embedded", kParakeetLogPrefix, false, embedded); s) {
        return s;
    }
    if (!embedded) return AURALIS_STATUS_OK;
    std::string prefix;
    if (auto s = gguf_opt_str(gguf, "stt.parakeet.diarizer.tensor_prefix", kParakeetLogPrefix, kDefaultPrefix, prefix);
        s) {
        return s;
    }
    model.diarizer = std::make_unique<SortformerNet>();
    if (auto s = sortformer_bind_embedded(gguf, model.weight_ctx, prefix.c_str(), model.diarizer.get()); s) return s;
    return check_frames(model.diarizer->hparams, model.hparams);
}

auralis_status finish_embedded_diarizer(ParakeetModel& model) {
    if (model.diarizer == nullptr) return AURALIS_STATUS_OK;
    if (auto s = sortformer_fold_batch_norm_embedded(model.diarizer.get(), model.devices.backends.back(),
                                                     &model.diarizer_fold_ctx, &model.diarizer_fold_buffer);
        s) {
        return s;
    }
    const MelFrontendConfig frontend = sortformer_frontend_config(model.diarizer->hparams);
    if (auto s = mel_frontend_config_check(frontend, kParakeetLogPrefix); s) return s;
    model.diarizer_frontend = std::make_unique<MelFrontend>(frontend);
    // Set last, so the model announces diarization only after the fold succeeded and the front end
    // exists.
    model.features |= AURALIS_FEATURE_DIARIZATION;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
