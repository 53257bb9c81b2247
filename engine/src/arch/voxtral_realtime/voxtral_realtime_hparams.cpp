#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"
#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::voxtral_realtime {

namespace {

// One key of the file and the field it fills. Required keys must be present
// with their type; optional ones keep the field's default when absent.
struct KeyField {
    enum class Kind { required_int, required_float, required_string, optional_bool, optional_string, pad_id };
    Kind kind;
    std::string key;
    void* field;
};

// The kind of a required key by its field's type.
KeyField::Kind required(const int32_t*) { return KeyField::Kind::required_int; }
KeyField::Kind required(const float*) { return KeyField::Kind::required_float; }
KeyField::Kind required(const std::string*) { return KeyField::Kind::required_string; }

template <class Field>
KeyField model_key(const char* name, Field& field) {
    return {required(&field), std::string("stt.voxtral_realtime.") + name, &field};
}

template <class Field>
KeyField frontend_key(const char* name, Field& field) {
    return {required(&field), std::string("stt.frontend.") + name, &field};
}

// Every key in the order the file's description lists them.
std::vector<KeyField> key_table(Hparams& h) {
    EncoderHparams& e = h.encoder;
    ProjectorHparams& p = h.projector;
    DecoderHparams& d = h.decoder;
    TimeHparams& t = h.time;
    FrontendHparams& f = h.frontend;
    return {
        model_key("encoder.n_layers", e.n_layers),
        model_key("encoder.d_model", e.d_model),
        model_key("encoder.n_heads", e.n_heads),
        model_key("encoder.n_kv_heads", e.n_kv_heads),
        model_key("encoder.head_dim", e.head_dim),
        model_key("encoder.ffn_dim", e.ffn_dim),
        model_key("encoder.num_mel_bins", e.num_mel_bins),
        model_key("encoder.max_position_embeddings", e.max_position_embeddings),
        model_key("encoder.sliding_window", e.sliding_window),
        model_key("encoder.rope_theta", e.rope_theta),
        model_key("encoder.rms_norm_eps", e.rms_norm_eps),
        model_key("encoder.hidden_act", e.hidden_act),
        model_key("projector.downsample_factor", p.downsample_factor),
        model_key("projector.input_dim", p.input_dim),
        model_key("projector.hidden_act", p.hidden_act),
        model_key("projector.audio_length_per_tok", p.audio_length_per_tok),
        model_key("decoder.n_layers", d.n_layers),
        model_key("decoder.hidden_size", d.hidden_size),
        model_key("decoder.intermediate_size", d.intermediate_size),
        model_key("decoder.n_heads", d.n_heads),
        model_key("decoder.n_kv_heads", d.n_kv_heads),
        model_key("decoder.head_dim", d.head_dim),
        model_key("decoder.hidden_act", d.hidden_act),
        model_key("decoder.rms_norm_eps", d.rms_norm_eps),
        model_key("decoder.rope_theta", d.rope_theta),
        model_key("decoder.sliding_window", d.sliding_window),
        model_key("decoder.max_position_embeddings", d.max_position_embeddings),
        {KeyField::Kind::optional_bool, "stt.voxtral_realtime.decoder.tie_word_embeddings", &d.tie_word_embeddings},
        model_key("decoder.vocab_size", d.vocab_size),
        model_key("time.default_num_delay_tokens", t.default_num_delay_tokens),
        model_key("time.embed_theta", t.embed_theta),
        model_key("time.embed_dim", t.embed_dim),
        model_key("time.ada_hidden", t.ada_hidden),
        {KeyField::Kind::pad_id, "stt.voxtral_realtime.streaming_pad_token_id", &h.streaming_pad_token_id},
        frontend_key("type", f.type),
        frontend_key("num_mels", f.num_mels),
        frontend_key("sample_rate", f.sample_rate),
        frontend_key("n_fft", f.n_fft),
        frontend_key("win_length", f.win_length),
        frontend_key("hop_length", f.hop_length),
        frontend_key("window", f.window),
        frontend_key("normalize", f.normalize),
        frontend_key("global_log_mel_max", f.global_log_mel_max),
        frontend_key("dither", f.dither),
        frontend_key("pre_emphasis", f.pre_emphasis),
        frontend_key("f_min", f.f_min),
        frontend_key("f_max", f.f_max),
        {KeyField::Kind::optional_string, "stt.frontend.pad_mode", &f.pad_mode},
        {KeyField::Kind::optional_string, "stt.frontend.mel_norm", &f.mel_norm},
        {KeyField::Kind::optional_bool, "stt.frontend.center", &f.center},
    };
}

// The pad id: absent keeps the default; any type but uint32 is refused.
auralis_status read_pad_id(const gguf_context* meta, const char* key, int32_t& out) {
    uint32_t value = 0;
    const int32_t read = gguf_get_u32(meta, key, value);
    if (read == kGgufWrongType) {
        engine_log(kLogError, "voxtral_realtime: streaming_pad_token_id wrong type");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (read == kGgufRead) out = int32_t(value);
    return AURALIS_STATUS_OK;
}

auralis_status read_key(const gguf_context* meta, const KeyField& k) {
    const char* key = k.key.c_str();
    switch (k.kind) {
        case KeyField::Kind::required_int: return gguf_req_i32(meta, key, kLogPrefix, *static_cast<int32_t*>(k.field));
        case KeyField::Kind::required_float: return gguf_req_f32(meta, key, kLogPrefix, *static_cast<float*>(k.field));
        case KeyField::Kind::required_string:
            return gguf_req_str(meta, key, kLogPrefix, *static_cast<std::string*>(k.field));
        case KeyField::Kind::optional_bool: {
            bool& field = *static_cast<bool*>(k.field);
            return gguf_opt_bool(meta, key, kLogPrefix, field, field);
        }
        case KeyField::Kind::optional_string: {
            std::string& field = *static_cast<std::string*>(k.field);
            const std::string fallback = field;
            return gguf_opt_str(meta, key, kLogPrefix, fallback.c_str(), field);
        }
        case KeyField::Kind::pad_id: return read_pad_id(meta, key, *static_cast<int32_t*>(k.field));
    }
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

bool silu_like(const std::string& act) { return act == "silu" || act == "swish"; }

auralis_status check_encoder_and_projector(const Hparams& h) {
    const EncoderHparams& e = h.encoder;
    if (!all_positive({e.n_layers, e.d_model, e.n_heads, e.head_dim, e.ffn_dim, e.num_mel_bins, e.sliding_window})) {
        return refuse_load("voxtral_realtime: encoder hparams must be positive");
    }
    if (e.n_heads != e.n_kv_heads)
        return refuse_load("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    const int64_t stacked = int64_t{e.d_model} * h.projector.downsample_factor;
    if (h.projector.input_dim != stacked) {
        return refuse_load("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                           h.projector.input_dim, (long long)stacked);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_decoder(const Hparams& h) {
    const DecoderHparams& d = h.decoder;
    if (!all_positive({d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size})) {
        return refuse_load("voxtral_realtime: decoder hparams must be positive");
    }
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    }
    if (!d.tie_word_embeddings) return refuse_load("voxtral_realtime: decoder expects tied lm_head");
    if (!silu_like(d.hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported decoder hidden_act \"%s\"", d.hidden_act.c_str());
    }
    if (!silu_like(h.encoder.hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.encoder.hidden_act.c_str());
    }
    if (h.projector.hidden_act != "gelu") {
        return refuse_load("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.projector.hidden_act.c_str());
    }
    if (h.time.embed_dim != d.hidden_size) {
        return refuse_load("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time.embed_dim, d.hidden_size);
    }
    if (h.frontend.type != "mel") {
        return refuse_load("voxtral_realtime: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    }
    return AURALIS_STATUS_OK;
}

// What the run sizes from these values: the padding from the sample rate and
// the frames per token, the prompt from the pad id, the stream mask from the
// decoder window.
auralis_status check_run_geometry(const Hparams& h) {
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("voxtral_realtime: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate,
                           kSampleRate);
    }
    if (h.streaming_pad_token_id >= h.decoder.vocab_size) {
        return refuse_load(
            "voxtral_realtime: streaming_pad_token_id (%d) is not below stt.voxtral_realtime.decoder.vocab_size (%d)",
            h.streaming_pad_token_id, h.decoder.vocab_size);
    }
    const int64_t frames = int64_t{2} * h.projector.downsample_factor;
    if (h.projector.audio_length_per_tok != frames) {
        return refuse_load(
            "voxtral_realtime: projector audio_length_per_tok (%d) != 2 * downsample_factor (%lld); the padding "
            "would not line up with the audio tokens",
            h.projector.audio_length_per_tok, (long long)frames);
    }
    if (h.decoder.sliding_window < 1) {
        return refuse_load("voxtral_realtime: decoder sliding_window (%d) must be at least 1",
                           h.decoder.sliding_window);
    }
    return AURALIS_STATUS_OK;
}

// The reals of the encoder and decoder: their norms stop the process on a
// negative epsilon.
auralis_status check_reals(const Hparams& h) {
    return check_values(kLogPrefix, {{"stt.voxtral_realtime.encoder.rms_norm_eps", h.encoder.rms_norm_eps, kEpsilon},
                                     {"stt.voxtral_realtime.encoder.rope_theta", h.encoder.rope_theta, kPositiveReal},
                                     {"stt.voxtral_realtime.decoder.rms_norm_eps", h.decoder.rms_norm_eps, kEpsilon},
                                     {"stt.voxtral_realtime.decoder.rope_theta", h.decoder.rope_theta, kPositiveReal},
                                     {"stt.voxtral_realtime.time.embed_theta", h.time.embed_theta, kPositiveReal}});
}

}  // namespace

auralis_status hparams(const gguf_context* meta, Hparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    for (const KeyField& k : key_table(out)) {
        if (auto s = read_key(meta, k); s) return s;
    }
    if (auto s = check_reals(out); s) return s;
    if (auto s = check_encoder_and_projector(out); s) return s;
    if (auto s = check_decoder(out); s) return s;
    return check_run_geometry(out);
}

int32_t samples_per_token(const Hparams& hp) {
    return int32_t(int64_t{hp.frontend.hop_length} * hp.projector.audio_length_per_tok);
}

int64_t max_clip_samples(const Hparams& hp) {
    const int64_t padding = int64_t{kLeftPadTokens} + kOfflineDelay + kRightPadExtraTokens;
    int64_t tokens = int64_t{hp.decoder.max_position_embeddings} - 1 - padding;
    const int32_t ds = hp.projector.downsample_factor;
    if (!chunked_encoder_fits(hp) && ds > 0) tokens = std::min<int64_t>(tokens, kMaxEncoderFramesPlain / ds - padding);
    return tokens > 0 ? tokens * samples_per_token(hp) : 0;
}

int64_t max_audio_ms(const Hparams& hp) {
    const int64_t rate = hp.frontend.sample_rate;
    return rate > 0 ? max_clip_samples(hp) * 1000 / rate : 0;
}

}  // namespace auralis::voxtral_realtime
