#include "arch/parakeet/parakeet_hparams.h"

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/frontend/mel_frontend_metadata.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

// Real models use durations of 0 to 4 frames; far larger ones only come from
// a damaged file.
constexpr int32_t kMaxTdtDuration = 1000;

auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

bool has_key(const gguf_context* ctx, const char* key) { return gguf_find_key(ctx, key) >= 0; }

auralis_status req_i32(const gguf_context* ctx, const char* key, int32_t& out) {
    return gguf_req_i32(ctx, key, kParakeetLogPrefix, out);
}

auralis_status read_encoder_sizes(const gguf_context* ctx, ParakeetHparams& hp) {
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.parakeet.encoder.n_layers", &hp.n_layers},
        {"stt.parakeet.encoder.d_model", &hp.d_model},
        {"stt.parakeet.encoder.n_heads", &hp.n_heads},
        {"stt.parakeet.encoder.d_ff", &hp.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : sizes) {
        if (const auralis_status s = req_i32(ctx, key, *field); s != AURALIS_STATUS_OK) return s;
    }
    if (auto s = gguf_opt_bool(ctx, "stt.parakeet.encoder.use_bias", kParakeetLogPrefix, false, hp.use_bias); s)
        return s;
    if (auto s = gguf_opt_bool(ctx, "stt.parakeet.encoder.xscaling", kParakeetLogPrefix, false, hp.xscaling); s)
        return s;
    if (auto s =
            gguf_opt_i32(ctx, "stt.parakeet.encoder.att_context_left", kParakeetLogPrefix, -1, hp.att_context_left);
        s) {
        return s;
    }
    return gguf_opt_i32(ctx, "stt.parakeet.encoder.att_context_right", kParakeetLogPrefix, -1, hp.att_context_right);
}

auralis_status read_context_menu(const gguf_context* ctx, ParakeetHparams& hp) {
    const char* key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> values;
    const int32_t found = gguf_get_i32_array(ctx, key, values);
    if (found == kGgufWrongType) {
        engine_log(kLogError, "parakeet: %s has wrong type (expected int32 array)", key);
        return refuse();
    }
    hp.context_menu.clear();
    if (found == kGgufAbsent) {
        hp.context_menu.emplace_back(hp.att_context_left, hp.att_context_right);
        return AURALIS_STATUS_OK;
    }
    if (values.empty() || values.size() % 2 != 0) {
        engine_log(kLogError, "parakeet: %s has odd length %zu (expected pairs)", key, values.size());
        return refuse();
    }
    for (size_t i = 0; i < values.size(); i += 2) hp.context_menu.emplace_back(values[i], values[i + 1]);
    if (hp.context_menu[0] != std::make_pair(hp.att_context_left, hp.att_context_right)) {
        engine_log(kLogError,
                   "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                   "inconsistent",
                   hp.context_menu[0].first, hp.context_menu[0].second, hp.att_context_left, hp.att_context_right);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_chunk_menus(const gguf_context* ctx, ParakeetHparams& hp) {
    const std::pair<const char*, std::vector<int32_t>*> menus[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", &hp.chunk_left_menu},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.chunk_size_menu},
        {"stt.parakeet.encoder.att_chunk_right_choices", &hp.chunk_right_menu},
    };
    for (const auto& [key, menu] : menus) {
        menu->clear();
        if (gguf_get_i32_array(ctx, key, *menu) == kGgufWrongType) {
            engine_log(kLogError, "parakeet: %s has wrong type (expected int32 array)", key);
            return refuse();
        }
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_style_and_conv(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string style;
    if (auto s = gguf_opt_str(ctx, "stt.parakeet.encoder.att_context_style", kParakeetLogPrefix, "regular", style); s)
        return s;
    if (style == "regular") {
        hp.att_context_style = AttContextStyle::regular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = AttContextStyle::chunked_limited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = AttContextStyle::chunked_limited_with_rc;
        if (hp.chunk_left_menu.empty() || hp.chunk_size_menu.empty() || hp.chunk_right_menu.empty()) {
            engine_log(kLogError,
                       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                       "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                       hp.chunk_left_menu.size(), hp.chunk_size_menu.size(), hp.chunk_right_menu.size());
            return refuse();
        }
    } else {
        engine_log(kLogError,
                   "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                   "chunked_limited_with_rc)",
                   style.c_str());
        return refuse();
    }
    if (auto s =
            gguf_opt_i32(ctx, "stt.parakeet.encoder.conv_context_left", kParakeetLogPrefix, -1, hp.conv_context_left);
        s) {
        return s;
    }
    if (auto s =
            gguf_opt_i32(ctx, "stt.parakeet.encoder.conv_context_right", kParakeetLogPrefix, -1, hp.conv_context_right);
        s) {
        return s;
    }
    std::string norm;
    if (auto s = gguf_opt_str(ctx, "stt.parakeet.encoder.conv_norm_type", kParakeetLogPrefix, "batch_norm", norm); s)
        return s;
    if (norm == "batch_norm") {
        hp.conv_norm_type = ConvNorm::batch_norm;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = ConvNorm::layer_norm;
    } else {
        engine_log(kLogError, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                   norm.c_str());
        return refuse();
    }
    const std::pair<const char*, int32_t*> streaming[] = {
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", &hp.pre_encode_cache_size},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", &hp.drop_extra_pre_encoded},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", &hp.sampling_frames_first},
    };
    for (const auto& [key, field] : streaming) {
        if (auto s = gguf_opt_i32(ctx, key, kParakeetLogPrefix, 0, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_head(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string kind;
    if (auto s = gguf_opt_str(ctx, "stt.parakeet.head_kind", kParakeetLogPrefix, "tdt", kind); s) return s;
    if (kind == "tdt") {
        hp.head_kind = ParakeetHeadKind::tdt;
    } else if (kind == "rnnt") {
        hp.head_kind = ParakeetHeadKind::rnnt;
    } else if (kind == "ctc") {
        hp.head_kind = ParakeetHeadKind::ctc;
    } else {
        engine_log(kLogError, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
        return refuse();
    }
    if (hp.head_kind != ParakeetHeadKind::ctc) {
        const std::pair<const char*, int32_t*> sizes[] = {
            {"stt.parakeet.predictor.hidden", &hp.predictor_hidden},
            {"stt.parakeet.predictor.n_layers", &hp.predictor_layers},
            {"stt.parakeet.predictor.vocab", &hp.predictor_vocab},
            {"stt.parakeet.joint.hidden", &hp.joint_hidden},
            {"stt.parakeet.joint.num_extra_outputs", &hp.joint_extra_outputs},
        };
        for (const auto& [key, field] : sizes) {
            if (auto s = req_i32(ctx, key, *field); s) return s;
        }
        if (auto s = gguf_req_str(ctx, "stt.parakeet.joint.activation", kParakeetLogPrefix, hp.joint_activation); s)
            return s;
    }
    hp.durations.clear();
    if (hp.head_kind == ParakeetHeadKind::tdt) {
        if (gguf_get_i32_array(ctx, "stt.parakeet.tdt.durations", hp.durations) != kGgufRead) {
            engine_log(kLogError,
                       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
            return refuse();
        }
        uint32_t max_symbols = 10;
        if (gguf_get_u32(ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == kGgufWrongType) {
            engine_log(kLogError, "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
            return refuse();
        }
        hp.max_symbols = static_cast<int32_t>(max_symbols);
    } else {
        hp.max_symbols = hp.head_kind == ParakeetHeadKind::rnnt ? 10 : 0;
    }
    return AURALIS_STATUS_OK;
}

// Every front-end key a Parakeet file carries, each of its one type: an
// absent key or another type is refused as a missing required key.
auralis_status require_frontend_keys(const gguf_context* ctx) {
    std::string text;
    int32_t size = 0;
    float value = 0.0f;
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", kParakeetLogPrefix, text); s) return s;
    for (const char* key : {"stt.frontend.num_mels", "stt.frontend.sample_rate", "stt.frontend.n_fft",
                            "stt.frontend.win_length", "stt.frontend.hop_length"}) {
        if (auto s = req_i32(ctx, key, size); s) return s;
    }
    for (const char* key : {"stt.frontend.window", "stt.frontend.normalize"}) {
        if (auto s = gguf_req_str(ctx, key, kParakeetLogPrefix, text); s) return s;
    }
    for (const char* key :
         {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min", "stt.frontend.f_max"}) {
        if (auto s = gguf_req_f32(ctx, key, kParakeetLogPrefix, value); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_prompt_lists(const gguf_context* ctx, ParakeetHparams& hp) {
    const char* locales = "stt.parakeet.prompt.dictionary.locales";
    const char* indices = "stt.parakeet.prompt.dictionary.indices";
    switch (gguf_get_str_array(ctx, locales, hp.prompt_locales)) {
        case kGgufAbsent:
            engine_log(kLogError, "parakeet: %s is required when prompt.num_prompts > 0", locales);
            return refuse();
        case kGgufWrongType:
            engine_log(kLogError, "parakeet: %s has wrong type (expected string array)", locales);
            return refuse();
        default: break;
    }
    switch (gguf_get_i32_array(ctx, indices, hp.prompt_indices)) {
        case kGgufAbsent:
            engine_log(kLogError, "parakeet: %s is required when prompt.num_prompts > 0", indices);
            return refuse();
        case kGgufWrongType:
            engine_log(kLogError, "parakeet: %s has wrong type (expected int32 array)", indices);
            return refuse();
        default: break;
    }
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        engine_log(kLogError, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                   hp.prompt_locales.size(), hp.prompt_indices.size());
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_prompt(const ParakeetHparams& hp) {
    if (hp.prompt_activation != "relu") {
        engine_log(kLogError, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                   hp.prompt_activation.c_str());
        return refuse();
    }
    if (hp.prompt_hidden < 1) {
        engine_log(kLogError, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
        return refuse();
    }
    for (int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            engine_log(kLogError, "parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
            return refuse();
        }
    }
    if (hp.prompt_auto_id >= hp.num_prompts) {
        engine_log(kLogError, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_prompt(const gguf_context* ctx, ParakeetHparams& hp) {
    if (!has_key(ctx, "stt.parakeet.prompt.num_prompts")) return AURALIS_STATUS_OK;
    if (auto s = req_i32(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts); s) return s;
    if (hp.num_prompts <= 0) return AURALIS_STATUS_OK;
    hp.has_prompt = true;
    if (auto s = req_i32(ctx, "stt.parakeet.prompt.hidden", hp.prompt_hidden); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.parakeet.prompt.field", kParakeetLogPrefix, hp.prompt_field); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.parakeet.prompt.activation", kParakeetLogPrefix, hp.prompt_activation); s)
        return s;
    if (auto s = read_prompt_lists(ctx, hp); s) return s;
    hp.prompt_auto_id = -1;
    if (has_key(ctx, "stt.parakeet.prompt.auto_id")) {
        if (auto s = req_i32(ctx, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id); s) return s;
    }
    return check_prompt(hp);
}

auralis_status read_masking_and_budget(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string masking;
    if (auto s = gguf_opt_str(ctx, "stt.parakeet.encoder.length_masking", kParakeetLogPrefix, "none", masking); s)
        return s;
    if (masking == "none") {
        hp.length_masking = LengthMasking::none;
    } else if (masking == "kestrel") {
        hp.length_masking = LengthMasking::kestrel;
    } else if (masking == "transformers") {
        hp.length_masking = LengthMasking::transformers;
    } else {
        engine_log(kLogError, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
        return refuse();
    }
    std::string budget;
    if (auto s = gguf_opt_str(ctx, "stt.parakeet.tdt.symbol_budget", kParakeetLogPrefix, "per_frame", budget); s)
        return s;
    if (budget != "per_frame" && budget != "global") {
        engine_log(kLogError, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
        return refuse();
    }
    hp.global_symbol_budget = budget == "global";
    return AURALIS_STATUS_OK;
}

void apply_full_attention_override(ParakeetHparams& hp) {
    if (hp.att_context_style != AttContextStyle::regular || hp.att_context_left >= 0 || hp.att_context_right >= 0 ||
        hp.length_masking != LengthMasking::none) {
        return;
    }
    hp.att_context_left = 256;
    hp.att_context_right = 256;
    hp.context_menu.assign(1, {256, 256});
    engine_log(kLogInfo, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
}

auralis_status read_vad_head(const gguf_context* ctx, ParakeetHparams& hp) {
    if (!has_key(ctx, "stt.parakeet.vad.hidden")) return AURALIS_STATUS_OK;
    hp.has_vad_head = true;
    if (auto s = req_i32(ctx, "stt.parakeet.vad.hidden", hp.vad_hidden); s) return s;
    if (auto s = req_i32(ctx, "stt.parakeet.vad.context_kernel", hp.vad_context_kernel); s) return s;
    std::string activation;
    if (auto s = gguf_req_str(ctx, "stt.parakeet.vad.activation", kParakeetLogPrefix, activation); s) return s;
    const std::pair<const char*, float*> floats[] = {
        {"stt.parakeet.vad.speech_threshold", &hp.speech_threshold},
        {"stt.parakeet.vad.min_speech_seconds", &hp.min_speech_seconds},
        {"stt.parakeet.vad.min_gap_seconds", &hp.min_gap_seconds},
        {"stt.parakeet.segmenter.max_segment_seconds", &hp.max_segment_seconds},
        {"stt.parakeet.segmenter.min_segment_seconds", &hp.min_segment_seconds},
        {"stt.parakeet.segmenter.min_pause_seconds", &hp.min_pause_seconds},
        {"stt.parakeet.segmenter.scan_block_seconds", &hp.scan_block_seconds},
    };
    for (const auto& [key, field] : floats) {
        if (auto s = gguf_req_f32(ctx, key, kParakeetLogPrefix, *field); s) return s;
    }
    const bool accepted = activation == "silu" && hp.vad_hidden > 0 && hp.vad_context_kernel > 0 &&
                          hp.vad_context_kernel % 2 == 1 && hp.max_segment_seconds > hp.min_segment_seconds &&
                          hp.max_segment_seconds <= hp.scan_block_seconds;
    if (!accepted) {
        engine_log(kLogError, "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                   activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_speaker_kernels(const gguf_context* ctx, ParakeetHparams& hp) {
    const char* key = "stt.parakeet.encoder.spk_kernel_layers";
    hp.spk_kernel_layers.clear();
    if (gguf_get_i32_array(ctx, key, hp.spk_kernel_layers) == kGgufWrongType) {
        engine_log(kLogError, "parakeet: %s has wrong type (expected int32 array)", key);
        return refuse();
    }
    if (hp.spk_kernel_layers.empty()) return AURALIS_STATUS_OK;
    hp.has_speaker_kernels = true;
    if (auto s = gguf_req_str(ctx, "stt.parakeet.encoder.spk_kernel_type", kParakeetLogPrefix, hp.spk_kernel_type); s)
        return s;
    if (hp.spk_kernel_type != "ff") {
        engine_log(kLogError, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                   hp.spk_kernel_type.c_str());
        return refuse();
    }
    if (auto s = gguf_opt_bool(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", kParakeetLogPrefix, false,
                               hp.add_bg_spk_kernel);
        s) {
        return s;
    }
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            engine_log(kLogError,
                       "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
            return refuse();
        }
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_encoder_and_head(const ParakeetHparams& hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        engine_log(kLogError, "parakeet: encoder hparams must be positive");
        return refuse();
    }
    if (hp.d_model % hp.n_heads != 0) {
        engine_log(kLogError, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
        return refuse();
    }
    if (hp.head_kind != ParakeetHeadKind::ctc) {
        if (hp.predictor_hidden < 1 || hp.predictor_layers < 1 || hp.predictor_vocab < 2) {
            engine_log(kLogError, "parakeet: predictor hparams must be positive");
            return refuse();
        }
        if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) {
            engine_log(kLogError, "parakeet: joint hparams invalid");
            return refuse();
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
            engine_log(kLogError,
                       "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                       hp.joint_activation.c_str());
            return refuse();
        }
    }
    if (hp.head_kind == ParakeetHeadKind::tdt) {
        if (hp.durations.empty()) {
            engine_log(kLogError, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            return refuse();
        }
        if (hp.durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
            engine_log(kLogError,
                       "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                       hp.durations.size(), hp.joint_extra_outputs);
            return refuse();
        }
        for (int32_t duration : hp.durations) {
            if (duration < 0) {
                engine_log(kLogError, "parakeet: stt.parakeet.tdt.durations contains negative value %d", duration);
                return refuse();
            }
            if (duration > kMaxTdtDuration) {
                engine_log(kLogError, "parakeet: tdt duration %d is out of range", duration);
                return refuse();
            }
        }
        if (hp.max_symbols < 0) {
            engine_log(kLogError, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
            return refuse();
        }
    } else if (hp.head_kind == ParakeetHeadKind::rnnt && hp.joint_extra_outputs != 0) {
        engine_log(kLogError, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                   hp.joint_extra_outputs);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The shared reader fills and checks the front end's settings; what this
// architecture's front end does not implement is refused after it.
auralis_status read_frontend(const gguf_context* ctx, ParakeetHparams& hp) {
    MelFrontendConfig& f = hp.frontend;
    if (auto s = read_mel_frontend_config(ctx, kParakeetLogPrefix, f); s) return s;
    // The runs time audio, frames and streams by the front end's own rate.
    if (auto s = check_sample_rate_range(kParakeetLogPrefix, f.sample_rate); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", kParakeetLogPrefix, hp.frontend_type); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.dither", kParakeetLogPrefix, hp.dither); s) return s;
    if (!(f.f_min >= 0.0f)) {
        engine_log(kLogError, "parakeet: frontend mel band invalid: f_min=%f f_max=%f", double(f.f_min),
                   double(f.f_max));
        return refuse();
    }
    if (!(hp.dither >= 0.0f)) {
        engine_log(kLogError, "parakeet: frontend dither must be >= 0 (got %f)", double(hp.dither));
        return refuse();
    }
    if (hp.frontend_type != "mel") {
        engine_log(kLogError, "parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
        return refuse();
    }
    if (f.window != "hann") {
        engine_log(kLogError, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                   f.window.c_str());
        return refuse();
    }
    if (f.normalize != "per_feature" && f.normalize != "none") {
        engine_log(
            kLogError,
            "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
            f.normalize.c_str());
        return refuse();
    }
    if ((f.n_fft & (f.n_fft - 1)) != 0) {
        engine_log(kLogError, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", f.n_fft);
        return refuse();
    }
    f.window = "hann_symmetric";
    f.pad_mode = "constant";
    hp.num_mels = f.num_mels;
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status parakeet_hparams(const gguf_context* ctx, ParakeetHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_encoder_sizes(ctx, hp); s) return s;
    if (auto s = read_context_menu(ctx, hp); s) return s;
    if (auto s = read_chunk_menus(ctx, hp); s) return s;
    if (auto s = read_style_and_conv(ctx, hp); s) return s;
    if (auto s = read_head(ctx, hp); s) return s;
    if (auto s = require_frontend_keys(ctx); s) return s;
    if (auto s = read_prompt(ctx, hp); s) return s;
    if (auto s = read_masking_and_budget(ctx, hp); s) return s;
    apply_full_attention_override(hp);
    if (auto s = read_vad_head(ctx, hp); s) return s;
    if ((hp.length_masking != LengthMasking::none || hp.has_vad_head) &&
        hp.att_context_style != AttContextStyle::regular) {
        engine_log(kLogError, "parakeet: kestrel masking / VAD head require regular attention");
        return refuse();
    }
    if (hp.global_symbol_budget && hp.head_kind != ParakeetHeadKind::tdt) {
        engine_log(kLogError, "parakeet: tdt.symbol_budget=global requires a TDT head");
        return refuse();
    }
    if (auto s = read_speaker_kernels(ctx, hp); s) return s;
    if (auto s = check_encoder_and_head(hp); s) return s;
    return read_frontend(ctx, hp);
}

bool parakeet_streaming_geometry(const ParakeetHparams& hp) {
    if (hp.att_context_style == AttContextStyle::chunked_limited)
        return hp.att_context_left >= 0 && hp.att_context_right >= 0;
    if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc) {
        return !hp.chunk_left_menu.empty() && !hp.chunk_size_menu.empty() && !hp.chunk_right_menu.empty();
    }
    return false;
}

double parakeet_ms_per_frame(const ParakeetHparams& hp) {
    return hp.subsampling_factor * 1000.0 * hp.frontend.hop_length / hp.frontend.sample_rate;
}

}  // namespace auralis
