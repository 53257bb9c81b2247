#include "arch/whisper/whisper_hparams.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <initializer_list>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis::whisper {

namespace {

using Read = std::function<auralis_status()>;

auralis_status run_in_order(std::initializer_list<Read> reads) {
    for (const Read& read : reads) {
        if (auto s = read(); s != AURALIS_STATUS_OK) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_model_keys(const gguf_context* c, WhisperHparams& h) {
    const auto req = [c](const char* key, int32_t& out) -> Read {
        return [c, key, &out] { return gguf_req_i32(c, key, kLogPrefix, out); };
    };
    const auto req_str = [c](const char* key, std::string& out) -> Read {
        return [c, key, &out] { return gguf_req_str(c, key, kLogPrefix, out); };
    };
    const auto opt_bool = [c](const char* key, bool fallback, bool& out) -> Read {
        return [c, key, fallback, &out] { return gguf_opt_bool(c, key, kLogPrefix, fallback, out); };
    };
    const auto opt_u32 = [c](const char* key, int32_t& out) -> Read {
        return [c, key, &out] { return gguf_opt_u32(c, key, kLogPrefix, out, out); };
    };
    const auto ids = [c](const char* key, std::vector<int32_t>& out) -> Read {
        return [c, key, &out] { return kv_get_i32_array(c, key, kLogPrefix, out); };
    };
    return run_in_order({
        req("stt.whisper.encoder.n_layers", h.enc_n_layers),
        req("stt.whisper.encoder.d_model", h.enc_d_model),
        req("stt.whisper.encoder.n_heads", h.enc_n_heads),
        req("stt.whisper.encoder.ffn_dim", h.enc_ffn_dim),
        req("stt.whisper.encoder.num_mel_bins", h.enc_num_mel_bins),
        req("stt.whisper.encoder.max_source_positions", h.enc_max_source_positions),
        req_str("stt.whisper.encoder.activation", h.enc_activation),
        req("stt.whisper.decoder.n_layers", h.dec_n_layers),
        req("stt.whisper.decoder.d_model", h.dec_d_model),
        req("stt.whisper.decoder.n_heads", h.dec_n_heads),
        req("stt.whisper.decoder.ffn_dim", h.dec_ffn_dim),
        req("stt.whisper.decoder.max_target_positions", h.dec_max_target_positions),
        req("stt.whisper.decoder.vocab_size", h.dec_vocab_size),
        req_str("stt.whisper.decoder.activation", h.dec_activation),
        opt_bool("stt.whisper.decoder.tie_word_embeddings", true, h.dec_tie_word_embeddings),
        opt_bool("stt.whisper.decoder.scale_embedding", false, h.dec_scale_embedding),
        req("stt.whisper.decoder_start_token_id", h.decoder_start_token_id),
        req("stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id),
        opt_u32("stt.whisper.sot_token_id", h.sot_token_id),
        opt_u32("stt.whisper.transcribe_token_id", h.transcribe_token_id),
        opt_u32("stt.whisper.translate_token_id", h.translate_token_id),
        opt_u32("stt.whisper.prev_sot_token_id", h.prev_sot_token_id),
        [&h] {
            if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
            return AURALIS_STATUS_OK;
        },
        ids("stt.whisper.suppress_tokens", h.suppress_tokens),
        ids("stt.whisper.begin_suppress_tokens", h.begin_suppress_tokens),
    });
}

auralis_status read_frontend_keys(const gguf_context* c, WhisperHparams& h) {
    const auto req = [c](const char* key, int32_t& out) -> Read {
        return [c, key, &out] { return gguf_req_i32(c, key, kLogPrefix, out); };
    };
    const auto req_str = [c](const char* key, std::string& out) -> Read {
        return [c, key, &out] { return gguf_req_str(c, key, kLogPrefix, out); };
    };
    const auto opt_f32 = [c](const char* key, float fallback, float& out) -> Read {
        return [c, key, fallback, &out] { return kv_get_f32(c, key, kLogPrefix, fallback, out); };
    };
    const auto opt_str = [c](const char* key, const char* fallback, std::string& out) -> Read {
        return [c, key, fallback, &out] { return gguf_opt_str(c, key, kLogPrefix, fallback, out); };
    };
    const auto opt_bool = [c](const char* key, bool fallback, bool& out) -> Read {
        return [c, key, fallback, &out] { return gguf_opt_bool(c, key, kLogPrefix, fallback, out); };
    };
    const auto opt_u32 = [c](const char* key, int32_t& out) -> Read {
        return [c, key, &out] { return gguf_opt_u32(c, key, kLogPrefix, out, out); };
    };
    return run_in_order({
        req_str("stt.frontend.type", h.fe_type),
        req("stt.frontend.num_mels", h.fe_num_mels),
        req("stt.frontend.sample_rate", h.fe_sample_rate),
        req("stt.frontend.n_fft", h.fe_n_fft),
        req("stt.frontend.win_length", h.fe_win_length),
        req("stt.frontend.hop_length", h.fe_hop_length),
        req_str("stt.frontend.window", h.fe_window),
        req_str("stt.frontend.normalize", h.fe_normalize),
        opt_f32("stt.frontend.dither", 0.0f, h.fe_dither),
        opt_f32("stt.frontend.pre_emphasis", 0.0f, h.fe_pre_emphasis),
        opt_f32("stt.frontend.f_min", 0.0f, h.fe_f_min),
        opt_f32("stt.frontend.f_max", 8000.0f, h.fe_f_max),
        opt_str("stt.frontend.pad_mode", "reflect", h.fe_pad_mode),
        opt_bool("stt.frontend.center", true, h.fe_center),
        opt_str("stt.frontend.mel_norm", "slaney", h.fe_mel_norm),
        opt_u32("stt.frontend.chunk_length", h.fe_chunk_length),
        opt_u32("stt.frontend.n_samples", h.fe_n_samples),
        opt_u32("stt.frontend.nb_max_frames", h.fe_nb_max_frames),
        opt_bool("stt.capability.lang_detect", false, h.cap_lang_detect),
        opt_bool("stt.capability.translate", false, h.cap_translate),
        opt_bool("stt.capability.timestamps", false, h.cap_timestamps),
    });
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v <= 0) return false;
    }
    return true;
}

auralis_status refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

auralis_status refuse(const char* format, ...) {
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    engine_log(kLogError, "%s", line);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_model(const WhisperHparams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.enc_num_mel_bins,
                       h.enc_max_source_positions})) {
        return refuse("whisper: encoder hparams must be positive");
    }
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_ffn_dim, h.dec_max_target_positions,
                       h.dec_vocab_size})) {
        return refuse("whisper: decoder hparams must be positive");
    }
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    }
    if (h.enc_d_model != h.dec_d_model) {
        return refuse("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                      h.enc_d_model, h.dec_d_model);
    }
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu") {
        return refuse("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                      h.enc_activation.c_str(), h.dec_activation.c_str());
    }
    if (!h.dec_tie_word_embeddings) {
        return refuse(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor "
            "in the catalog)");
    }
    if (h.dec_scale_embedding) {
        return refuse(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    }
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0) {
        return refuse("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const WhisperHparams& h) {
    if (!all_positive({h.fe_num_mels, h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length})) {
        return refuse("whisper: frontend dimensions must be positive");
    }
    if (auto s = check_sample_rate(kLogPrefix, h.fe_sample_rate); s) return s;
    if (h.fe_win_length != h.fe_n_fft) {
        return refuse("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                      h.fe_win_length, h.fe_n_fft);
    }
    if (h.fe_num_mels != h.enc_num_mel_bins) {
        return refuse("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels,
                      h.enc_num_mel_bins);
    }
    if (h.fe_type != "mel")
        return refuse("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann" && h.fe_window != "hann_periodic") {
        return refuse("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                      h.fe_window.c_str());
    }
    if (h.fe_normalize != "whisper_logmel") {
        return refuse("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                      h.fe_normalize.c_str());
    }
    if (h.fe_mel_norm != "slaney") {
        return refuse("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                      h.fe_mel_norm.c_str());
    }
    if (h.fe_pad_mode != "reflect") {
        return refuse("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                      h.fe_pad_mode.c_str());
    }
    if (!h.fe_center) return refuse("whisper: non-centered STFT is not supported");
    if (!(h.fe_dither == 0.0f)) {
        return refuse("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                      double(h.fe_dither));
    }
    return AURALIS_STATUS_OK;
}

// One id the decoder may be fed, against the vocabulary size.
auralis_status check_fed_id(const char* key, int32_t id, int32_t vocab) {
    if (id < vocab) return AURALIS_STATUS_OK;
    return refuse("whisper: %s (%d) is not below stt.whisper.decoder.vocab_size (%d); the decoder cannot be fed it",
                  key, id, vocab);
}

}  // namespace

auralis_status whisper_hparams(const gguf_context* ctx, WhisperHparams* hp) {
    if (ctx == nullptr || hp == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    WhisperHparams& h = *hp;
    if (auto s = read_model_keys(ctx, h); s) return s;
    if (auto s = read_frontend_keys(ctx, h); s) return s;
    if (auto s = check_model(h); s) return s;
    return check_frontend(h);
}

auralis_status whisper_check_token_ids(const WhisperHparams& hp, int32_t eot) {
    const int32_t vocab = hp.dec_vocab_size;
    const struct {
        const char* key;
        int32_t id;
    } fed[] = {
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
        {"stt.whisper.sot_token_id", hp.sot_token_id},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
        {"tokenizer.ggml.eos_token_id", eot},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
    };
    for (const auto& [key, id] : fed) {
        if (auto s = check_fed_id(key, id, vocab); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status kv_get_i32_array(const gguf_context* ctx, const char* key, const char* tag, std::vector<int32_t>& out) {
    if (gguf_get_i32_array(ctx, key, out) != kGgufWrongType) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: KV %s has wrong type (expected int32 array)", tag, key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::whisper
