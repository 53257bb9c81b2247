/*
 * Brings a model from an opened file to a state sessions can run on, and takes it down again.
 * Loading sets defaults, then reads capabilities, languages, tokenizer and hyper-parameters,
 * derives the audio limits, builds the mel front end, and finally binds, places and folds the
 * weights. Metadata is checked before the tensor file is opened, so an unsuitable file fails
 * early. The model object owns what is acquired on the way, and its destructor releases it.
 */
#include "arch/granite_nar/granite_nar_model.h"

#include <string>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/switches.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "blocks/granite_conformer/granite_batch_norm_fold.h"
#include "blocks/granite_conformer/granite_frontend_config.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis::granite_nar {

namespace {

// The slots the text model keeps free beside the audio embeddings.
constexpr int64_t kSlotReserve = 256;

// Runs before load_into(), so that capability flags and language lists read from the file are
// applied on top of these defaults.
void set_defaults(GraniteNarModel& model, const ModelFile& file) {
    model.ops = &granite_speech_nar_ops;
    model.variant = file.variant.empty() ? kDefaultVariant : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
    set_model_languages(&model, {});
}

// The tokenizer's own end and begin ids stand for the file's.
auralis_status adopt_tokenizer_ids(GraniteNarModel& model) {
    GraniteNarHparams& hp = model.hparams;
    hp.dec_bos_id = model.vocabulary.bos_id;
    hp.dec_eos_id = model.vocabulary.eos_id;
    // A negative id means the tokenizer has none. The model cannot do without it, since the end
    // token also fills the empty slots.
    if (hp.dec_eos_id < 0) {
        engine_log(kLogError, "%s: tokenizer has no eos_token_id", kLogPrefix);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t tokens = int64_t(model.vocabulary.tokens.size());
    // The tokenizer and the embedding must agree exactly, so that a token id means the same row in
    // both.
    if (tokens != hp.dec_vocab_size) {
        engine_log(kLogError, "%s: tokenizer vocab (%lld) != dec_vocab_size (%d)", kLogPrefix, (long long)tokens,
                   hp.dec_vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return granite_nar_check_vocabulary(hp);
}

void set_context_budget(GraniteNarModel& model) {
    const GraniteNarHparams& hp = model.hparams;
    const int32_t q = hp.queries_per_window();
    // With any of these missing the budget is left as it was, not marked present.
    if (q < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_pos < 1) return;
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.context_tokens = hp.dec_max_pos;
    b.prompt_tokens = 0;
    b.generation_reserve = int32_t(kSlotReserve);
    // Milliseconds of audio per embedding; the 2.0 stands for the two mel frames stacked into one
    // encoder frame. Block 15, 3 queries, hop 160 and 16000 Hz give 15 / 3 × 2 × 160 × 1000 /
    // 16000 = 100 ms.
    b.ms_per_frame = double(hp.prj_block_size) / q * 2.0 * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate;
    // The factor 2 counts keys and values. The product saturates instead of wrapping for extreme
    // sizes.
    b.kv_elements_per_token = saturating_product({hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers, 2});
}

MelFrontendConfig frontend_config(const GraniteNarHparams& hp) {
    return granite_frontend_config({hp.fe_sample_rate, hp.fe_num_mels, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length,
                                    hp.fe_pad_mode, hp.fe_window, hp.fe_normalize});
}

// An optional table of the front end: absent leaves the values empty, so
// the front end computes its own.
auralis_status read_optional_table(const ModelFile& file, const char* name, size_t count, std::vector<float>& values) {
    // Absence is the one forgiven outcome. A table that is present but cannot be read as expected
    // fails the load instead of silently falling back to computed values.
    const F32TensorRead read = read_f32_tensor(file.gguf, file, name, count, kLogPrefix, &values);
    if (read == F32TensorRead::kOk) return AURALIS_STATUS_OK;
    if (read == F32TensorRead::kMissing) {
        values.clear();
        return AURALIS_STATUS_OK;
    }
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status build_frontend(GraniteNarModel& model, const ModelFile& file) {
    const GraniteNarHparams& hp = model.hparams;
    MelFrontendConfig config = frontend_config(hp);
    // Has to precede the size arithmetic below, where a negative value converted to size_t would
    // become a huge count.
    if (hp.fe_n_fft < 1 || hp.fe_num_mels < 1 || hp.fe_win_length < 1) {
        return refuse_model_file(kLogPrefix, "front-end sizes must be positive (n_fft=%d num_mels=%d win_length=%d)",
                                 hp.fe_n_fft, hp.fe_num_mels, hp.fe_win_length);
    }
    if (auto s = mel_frontend_config_check(config, kLogPrefix); s) return s;
    // A real transform of n_fft points has n_fft / 2 + 1 bins: 512 gives 257, and with 80 bands
    // the filterbank holds 20560 values.
    const size_t bins = size_t(hp.fe_n_fft / 2 + 1);
    if (auto s =
            read_optional_table(file, "frontend.mel_filterbank", bins * size_t(hp.fe_num_mels), config.mel_filterbank);
        s) {
        return s;
    }
    if (auto s = read_optional_table(file, "frontend.window", size_t(hp.fe_win_length), config.window_values); s)
        return s;
    // Built last, because the tables just read have to be in the config it is constructed from.
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

// The steps depend on one another: the tokenizer and the hyper-parameters must both be loaded
// before the ids are adopted, the limits and tensor shapes need the checked hyper-parameters, and
// weights are bound before they are placed.
auralis_status load_into(GraniteNarModel& model, const ModelFile& file, const auralis_model_params& params) {
    const gguf_context* meta = file.gguf;
    if (auto s = read_capability_flags(meta, &model.caps); s) return s;
    if (auto s = read_language_lists(meta, &model); s) return s;
    if (auto s = model.vocabulary.load(meta); s) return s;
    if (auto s = granite_nar_hparams(meta, model.hparams); s) return s;
    if (auto s = adopt_tokenizer_ids(model); s) return s;
    model.caps.max_audio_ms = granite_nar_max_audio_ms(model.hparams);
    set_context_budget(model);
    if (auto s = build_frontend(model, file); s) return s;
    GgufTensorFile tensors;
    // From here weight_ctx belongs to the model, and its destructor frees it even if a later step
    // fails.
    if (!tensors.open(file.path, &model.weight_ctx, kLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = granite_nar_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kLogPrefix, model.devices,
                                     model.storage);
        s) {
        return s;
    }
    // Comes after placement because it works on the loaded weights. What it allocates goes into a
    // context and a buffer of its own, released separately in the destructor.
    return fold_granite_batch_norms(model.devices.backends.back(), model.hparams.conv_inner(),
                                    model.weights.encoder_blocks, kLogPrefix, &model.fold_ctx, &model.fold_buffer);
}

}  // namespace

// Buffers go before the contexts that describe their tensors, and the device backends go last,
// since buffers must not outlive the backend they came from. Destructors are noexcept by default;
// the explicit false lets an exception from a release call reach the caller instead of ending the
// process.
GraniteNarModel::~GraniteNarModel() noexcept(false) {
    guarded_buffer_free(fold_buffer);
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    free_device_backends(&devices);
}

// The longest clip whose embeddings fit beside the reserve; 0 when it cannot be derived. With 4096
// positions, block 15, rate 5, hop 160 and 16000 Hz, q is 3, (4096 − 256) / 3 = 1280 windows fit,
// and 1280 × 15 × 160 × 2000 / 16000 = 384000 ms. The 2000 joins the two stacked mel frames with
// the milliseconds per second.
int64_t granite_nar_max_audio_ms(const GraniteNarHparams& hp) {
    const int64_t block = hp.prj_block_size, hop = hp.fe_hop_length, rate = hp.fe_sample_rate;
    if (block < 1 || hp.prj_downsample_rate < 1 || hop < 1 || rate < 1 || hp.dec_max_pos <= kSlotReserve) return 0;
    const int64_t q = block / hp.prj_downsample_rate;
    if (q < 1) return 0;
    // Windows are rounded down first, so a partial one is not counted; dividing by the sample rate
    // last avoids losing precision earlier.
    return saturating_product({hop, (int64_t(hp.dec_max_pos) - kSlotReserve) / q, block, 2000}) / rate;
}

auralis_status granite_nar_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<GraniteNarModel>(
        file, params, out, [](GraniteNarModel& model, const ModelFile& f, const auralis_model_params& p) {
            set_defaults(model, f);
            return load_into(model, f, p);
        });
}

auralis_status granite_nar_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out) {
    // The flash attention choice is made per session, not stored with the model.
    return new_session<GraniteNarSession>(model, &granite_speech_nar_ops, params, out, [](GraniteNarSession& session) {
        bool forced = false;
        flash_attn_choice(&session.flash, &forced);
        return AURALIS_STATUS_OK;
    });
}

}  // namespace auralis::granite_nar
