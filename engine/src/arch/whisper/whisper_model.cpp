/*
 * Turns an opened GGUF file into a ready Whisper model and creates the sessions that run on it.
 * Loading goes from cheap checks to costly work: hyper-parameters, window size, vocabulary and
 * special ids are settled before tensors are catalogued, devices chosen and weights read.
 * Capabilities and the language table come last, because the table depends on the final detection
 * flag. The window helpers supply the frame and sample counts used by the load checks, and the
 * destructors release what models and sessions own.
 */
#include "arch/whisper/whisper_model.h"

#include <algorithm>
#include <climits>
#include <new>

#include "base/log.h"
#include "base/switches.h"
#include "blocks/frontend/frontend_limits.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/tensor_binding.h"

namespace auralis::whisper {

namespace {

constexpr int32_t kDefaultWindowFrames = 3000;

// The two front-end tables as host vectors; a table the file lacks stays
// empty here and is refused by the catalog.
auralis_status read_frontend_tables(const ModelFile& file, const WhisperHparams& hp, std::vector<float>& filterbank,
                                    std::vector<float>& window) {
    // A filterbank has one weight per frequency bin and mel band, and a real transform of n_fft
    // points has n_fft / 2 + 1 bins: 400 points and 80 bands need 201 * 80 = 16080 values. The
    // window has one value per point.
    const struct {
        const char* name;
        size_t count;
        std::vector<float>* values;
    } tables[] = {
        {"frontend.mel_filterbank", size_t(hp.fe_n_fft / 2 + 1) * size_t(hp.fe_num_mels), &filterbank},
        {"frontend.window", size_t(hp.fe_n_fft), &window},
    };
    for (const auto& table : tables) {
        const F32TensorRead read = read_f32_tensor(file.gguf, file, table.name, table.count, kLogPrefix, table.values);
        if (read != F32TensorRead::kOk && read != F32TensorRead::kMissing) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// The language codes of the capabilities, and their tokens when the model
// detects languages. Every token id must be one the decoder can be fed.
auralis_status build_language_table(WhisperModel& model) {
    model.language_names.clear();
    model.language_token_ids.clear();
    const bool detect = model.caps.lang_detect;
    for (const std::string& code : model.languages) {
        if (code.empty()) continue;
        model.language_names.push_back(code);
        // With detection off the names are still collected but no ids are, so the two lists can
        // differ in length. Code that walks them together must check both sizes.
        if (!detect) continue;
        const std::string token = "<|" + code + "|>";
        const int32_t id = model.vocabulary.token_id(token);
        if (id < 0) {
            engine_log(kLogError, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                       token.c_str());
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (id >= model.hparams.dec_vocab_size) {
            engine_log(kLogError,
                       "whisper: general.languages: the token '%s' (%d) is not below stt.whisper.decoder.vocab_size "
                       "(%d); the decoder cannot be fed it",
                       token.c_str(), id, model.hparams.dec_vocab_size);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        model.language_token_ids.push_back(id);
    }
    return AURALIS_STATUS_OK;
}

// A short clip is padded to the window, stt.frontend.n_samples, whose
// features must fit the window's frames: a larger value sizes the padding and
// the features beyond what any run can use. Every short clip computes the
// whole window's features, which must fit the front ends' window ceiling.
auralis_status check_window_samples(const WhisperHparams& hp) {
    // The product is formed in 64 bits because both factors come from the file. With 3000 frames
    // of 160 samples it is 480000, so a window of 480000 passes and one of 480001 is refused. An
    // unset n_samples can't fail here, since the window is then derived from the same product.
    const int64_t held = int64_t{whisper_window_frames(hp)} * hp.fe_hop_length;
    const int64_t window = whisper_window_samples(hp);
    if (window > held) {
        engine_log(kLogError,
                   "whisper: stt.frontend.n_samples is %lld; the window of %d frames of stt.frontend.hop_length (%d) "
                   "samples holds %lld",
                   static_cast<long long>(window), whisper_window_frames(hp), hp.fe_hop_length,
                   static_cast<long long>(held));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return check_frontend_window(kLogPrefix, "stt.frontend.n_samples", window, hp.fe_hop_length, hp.fe_n_fft,
                                 hp.fe_num_mels);
}

// Fills the model step by step and returns at the first failure, leaving it partly built. The
// caller must then destroy it, as whisper_load does through its unique_ptr.
auralis_status load_into(WhisperModel& model, const ModelFile& file, const auralis_model_params& params) {
    WhisperHparams& hp = model.hparams;
    if (auto s = whisper_hparams(file.gguf, &hp); s) return s;
    if (!whisper_window_fits(hp)) {
        engine_log(kLogError,
                   "whisper: stt.frontend.nb_max_frames=%d does not fit the encoder, which takes an even count of at "
                   "most twice stt.whisper.encoder.max_source_positions=%d frames",
                   whisper_window_frames(hp), hp.enc_max_source_positions);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_window_samples(hp); s) return s;
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    // Set after the vocabulary is loaded, so that the name from the file doesn't replace it.
    if (model.vocabulary.pretokenizer_name != "gpt2") model.vocabulary.pretokenizer_name = "gpt2";
    const int32_t eot = model.vocabulary.eos_id >= 0 ? model.vocabulary.eos_id : kDefaultEot;
    if (auto s = whisper_check_token_ids(hp, eot); s) return s;
    std::vector<float> filterbank, window;
    if (auto s = read_frontend_tables(file, hp, filterbank, window); s) return s;

    GgufTensorFile tensors;
    // The reader has to stay in scope until load_weights below, which takes its gguf handle
    // together with the context opened here.
    if (!tensors.open(file.path, &model.weight_ctx, kLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = whisper_weights(model.weight_ctx, hp, &model.weights); s) return s;
    // Built once the catalog has checked the tables against the sizes.
    if (auto s = whisper_frontend(hp, filterbank, window, model.frontend); s) return s;
    if (auto s = select_devices(params.backend, params.device, kLogPrefix, &model.devices); s) return s;
    model.primary_backend = model.devices.primary;
    model.backend_name = ggml_backend_name(model.devices.primary);
    if (auto s = load_weights(file, tensors.gguf(), model.weight_ctx, model.devices, params, kLogPrefix,
                              &model.weight_storage);
        s) {
        return s;
    }

    // The order matters: the fixed capabilities are defaults that the file's flags may then
    // change, and the language lists must be in place before build_language_table reads them and
    // caps.lang_detect. Building the table earlier could demand language tokens of a model whose
    // file turns detection off.
    whisper_set_capabilities(model);
    set_model_languages(&model, {});
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    return build_language_table(model);
}

}  // namespace

WhisperModel::~WhisperModel() noexcept(false) {
    // Weight storage goes first and the backends last, since a ggml buffer must be released while
    // the backend it came from still exists.
    release_mapped_weights(&weight_storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    free_device_backends(&devices);
}

WhisperSession::~WhisperSession() noexcept(false) {
    whisper_kv_cache_free(kv);
    // The encoder output tensor is not freed by itself: its data lies in this buffer and its
    // description in enc_out_ctx, so these two calls release it.
    guarded_buffer_free(enc_out_buffer);
    if (enc_out_ctx != nullptr) ggml_free(enc_out_ctx);
}

// Only the size record is reset; the caches, encoder states and host vectors stay for the next
// run.
void WhisperSession::on_run_end() { compute_ctx_bytes = 0; }

void whisper_model_defaults(WhisperModel& model, const std::string& variant) {
    model.ops = &whisper_ops;
    model.load_us = 0;
    model.variant = variant.empty() ? "whisper" : variant;
    model.backend_name.clear();
}

void whisper_set_capabilities(WhisperModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    // The bits are added to those already set rather than replacing them.
    model.features |= kWhisperFeatures;
}

int32_t whisper_window_samples(const WhisperHparams& hp) {
    if (hp.fe_n_samples > 0) return hp.fe_n_samples;
    // The frame count and hop are multiplied in 64 bits and capped, so extreme settings give
    // INT32_MAX instead of a wrapped, possibly negative, sample count.
    return int32_t(std::min<int64_t>(int64_t{whisper_window_frames(hp)} * hp.fe_hop_length, INT32_MAX));
}

int32_t whisper_window_frames(const WhisperHparams& hp) {
    return hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : kDefaultWindowFrames;
}

bool whisper_window_fits(const WhisperHparams& hp) {
    const int32_t frames = whisper_window_frames(hp);
    // Two mel frames make one encoder position, so 3000 frames need 1500 positions; an odd count
    // would leave half a position.
    return frames % 2 == 0 && frames / 2 <= hp.enc_max_source_positions;
}

auralis_status whisper_frontend(const WhisperHparams& hp, std::vector<float>& filterbank, std::vector<float>& window,
                                std::unique_ptr<MelFrontend>& out) {
    // Both accepted names lead to the same front end, because the configuration below is given
    // "per_utterance" in either case.
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
        engine_log(kLogError, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    MelFrontendConfig config;
    config.sample_rate = hp.fe_sample_rate;
    config.num_mels = hp.fe_num_mels;
    config.n_fft = hp.fe_n_fft;
    config.win_length = hp.fe_win_length;
    config.hop_length = hp.fe_hop_length;
    config.pre_emphasis = hp.fe_pre_emphasis;
    config.f_min = hp.fe_f_min;
    config.f_max = hp.fe_f_max;
    config.pad_mode = hp.fe_pad_mode;
    config.window = hp.fe_window;
    config.normalize = "per_utterance";
    config.global_log_mel_max = 1.5f;
    config.mel_filterbank = std::move(filterbank);
    config.window_values = std::move(window);
    // A moved-from vector is valid but its content is unspecified, so clearing is what guarantees
    // the caller gets both back empty, even when the check below fails.
    filterbank.clear();
    window.clear();
    // Dropped before the check, so a refused configuration can't leave an earlier front end in
    // place.
    out.reset();
    if (auto s = mel_frontend_config_check(config, kLogPrefix); s) return s;
    out = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

auralis_status whisper_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    // The unique_ptr owns the model until everything has loaded. A failure therefore runs the
    // destructor on whatever was built, and the caller's pointer is written only on success.
    auto model = std::make_unique<WhisperModel>();
    whisper_model_defaults(*model, file->variant);
    const auralis_model_params defaults = default_model_params();
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status whisper_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    // The address of the ops record identifies the architecture, so a model of another kind is
    // refused before its session could treat it as a WhisperModel.
    if (model == nullptr || model->ops != &whisper_ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::unique_ptr<WhisperSession>(new (std::nothrow) WhisperSession());
    if (!session) return AURALIS_STATUS_OUT_OF_MEMORY;
    // The session keeps a plain pointer, so the model must outlive it.
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    flash_attn_choice(&session->enc_flash, &session->dec_flash);
    *out = session.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
