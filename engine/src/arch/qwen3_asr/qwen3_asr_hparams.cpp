#include "arch/qwen3_asr/qwen3_asr_hparams.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::qwen3_asr {

namespace {

constexpr int32_t kSampleRate = 16000;
// Positions every run keeps from the audio: the prompt's overhead and the
// output reserve.
constexpr int64_t kReservedPositions = 304;
constexpr int64_t kHopsPerAudioToken = 8;

std::string model_key(const char* name) { return std::string("stt.qwen3_asr.") + name; }
std::string frontend_key(const char* name) { return std::string("stt.frontend.") + name; }

template <class Field>
using Fields = std::initializer_list<std::pair<const char*, Field*>>;

auralis_status read_ints(const gguf_context* meta, Fields<int32_t> fields, std::string (*key)(const char*)) {
    for (const auto& [name, field] : fields) {
        if (auto s = gguf_req_i32(meta, key(name).c_str(), kLogPrefix, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_strings(const gguf_context* meta, Fields<std::string> fields, std::string (*key)(const char*)) {
    for (const auto& [name, field] : fields) {
        if (auto s = gguf_req_str(meta, key(name).c_str(), kLogPrefix, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_floats(const gguf_context* meta, Fields<float> fields, std::string (*key)(const char*)) {
    for (const auto& [name, field] : fields) {
        if (auto s = gguf_req_f32(meta, key(name).c_str(), kLogPrefix, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_model_keys(const gguf_context* meta, Hparams& h) {
    EncoderHparams& e = h.encoder;
    DecoderHparams& d = h.decoder;
    if (auto s = read_ints(meta,
                           {{"encoder.n_layers", &e.n_layers},
                            {"encoder.d_model", &e.d_model},
                            {"encoder.n_heads", &e.n_heads},
                            {"encoder.ffn_dim", &e.ffn_dim},
                            {"encoder.num_mel_bins", &e.num_mel_bins},
                            {"encoder.downsample_hidden", &e.downsample_hidden},
                            {"encoder.output_dim", &e.output_dim},
                            {"encoder.max_source_positions", &e.max_source_positions},
                            {"encoder.n_window", &e.n_window},
                            {"encoder.n_window_infer", &e.n_window_infer},
                            {"encoder.conv_chunksize", &e.conv_chunksize}},
                           model_key);
        s) {
        return s;
    }
    if (auto s = read_strings(meta, {{"encoder.activation", &e.activation}}, model_key); s) return s;
    if (auto s = read_ints(meta,
                           {{"decoder.n_layers", &d.n_layers},
                            {"decoder.hidden_size", &d.hidden_size},
                            {"decoder.intermediate_size", &d.intermediate_size},
                            {"decoder.n_heads", &d.n_heads},
                            {"decoder.n_kv_heads", &d.n_kv_heads},
                            {"decoder.head_dim", &d.head_dim}},
                           model_key);
        s) {
        return s;
    }
    if (auto s = read_strings(meta, {{"decoder.hidden_act", &d.hidden_act}}, model_key); s) return s;
    if (auto s = read_floats(meta, {{"decoder.rms_norm_eps", &d.rms_norm_eps}, {"decoder.rope_theta", &d.rope_theta}},
                             model_key);
        s) {
        return s;
    }
    if (auto s = read_ints(meta,
                           {{"decoder.rope_mrope_section_t", &d.rope_mrope_section_t},
                            {"decoder.rope_mrope_section_h", &d.rope_mrope_section_h},
                            {"decoder.rope_mrope_section_w", &d.rope_mrope_section_w}},
                           model_key);
        s) {
        return s;
    }
    if (auto s = gguf_opt_bool(meta, model_key("decoder.rope_mrope_interleaved").c_str(), kLogPrefix, true,
                               d.rope_mrope_interleaved);
        s) {
        return s;
    }
    if (auto s = read_ints(meta, {{"decoder.max_position_embeddings", &d.max_position_embeddings}}, model_key); s) {
        return s;
    }
    if (auto s = gguf_opt_bool(meta, model_key("decoder.tie_word_embeddings").c_str(), kLogPrefix, true,
                               d.tie_word_embeddings);
        s) {
        return s;
    }
    return read_ints(meta,
                     {{"decoder.vocab_size", &d.vocab_size},
                      {"audio_token_id", &h.audio_token_id},
                      {"audio_start_token_id", &h.audio_start_token_id},
                      {"audio_end_token_id", &h.audio_end_token_id}},
                     model_key);
}

// An optional unsigned 32-bit frame field, 0 when absent.
auralis_status read_frame_field(const gguf_context* meta, const char* name, int32_t& out) {
    const std::string key = frontend_key(name);
    uint32_t value = 0;
    const int32_t read = gguf_get_u32(meta, key.c_str(), value);
    if (read == kGgufWrongType) {
        engine_log(kLogError, "qwen3_asr: \"%s\" has wrong type", key.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    out = read == kGgufRead ? int32_t(value) : 0;
    return AURALIS_STATUS_OK;
}

auralis_status read_frontend_keys(const gguf_context* meta, FrontendHparams& f) {
    if (auto s = read_strings(meta, {{"type", &f.type}}, frontend_key); s) return s;
    if (auto s = read_ints(meta,
                           {{"num_mels", &f.num_mels},
                            {"sample_rate", &f.sample_rate},
                            {"n_fft", &f.n_fft},
                            {"win_length", &f.win_length},
                            {"hop_length", &f.hop_length}},
                           frontend_key);
        s) {
        return s;
    }
    if (auto s = read_strings(meta, {{"window", &f.window}, {"normalize", &f.normalize}}, frontend_key); s) return s;
    if (auto s = read_floats(
            meta, {{"dither", &f.dither}, {"pre_emphasis", &f.pre_emphasis}, {"f_min", &f.f_min}, {"f_max", &f.f_max}},
            frontend_key);
        s) {
        return s;
    }
    if (auto s = gguf_opt_str(meta, "stt.frontend.pad_mode", kLogPrefix, "reflect", f.pad_mode); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.frontend.center", kLogPrefix, true, f.center); s) return s;
    if (auto s = gguf_opt_str(meta, "stt.frontend.mel_norm", kLogPrefix, "slaney", f.mel_norm); s) return s;
    for (const auto& [name, field] : Fields<int32_t>{
             {"chunk_length", &f.chunk_length}, {"n_samples", &f.n_samples}, {"nb_max_frames", &f.nb_max_frames}}) {
        if (auto s = read_frame_field(meta, name, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

auralis_status check_model(const Hparams& h) {
    const EncoderHparams& e = h.encoder;
    const DecoderHparams& d = h.decoder;
    if (!all_positive(
            {e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.downsample_hidden, e.output_dim, e.num_mel_bins})) {
        return refuse_load("qwen3_asr: encoder hparams must be positive");
    }
    if (e.d_model % e.n_heads != 0) {
        return refuse_load("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    }
    if (!all_positive({d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size})) {
        return refuse_load("qwen3_asr: decoder hparams must be positive");
    }
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    }
    if (d.hidden_act != "silu" && d.hidden_act != "swish") {
        return refuse_load("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
    }
    if (e.activation != "gelu") {
        return refuse_load("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
    }
    if (h.frontend.type != "mel")
        return refuse_load("qwen3_asr: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    if (!d.tie_word_embeddings) {
        return refuse_load(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
            "lm_head)");
    }
    const int64_t sections = int64_t{d.rope_mrope_section_t} + d.rope_mrope_section_h + d.rope_mrope_section_w;
    if (sections != d.head_dim / 2) {
        return refuse_load(
            "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
            "valid",
            (long long)sections, d.head_dim / 2);
    }
    if (!d.rope_mrope_interleaved) {
        return refuse_load(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
            "interleaved MRoPE layout");
    }
    if (e.output_dim != d.hidden_size) {
        return refuse_load("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           e.output_dim, d.hidden_size);
    }
    return AURALIS_STATUS_OK;
}

// What the run sizes from the window and promises of the front end.
auralis_status check_audio_geometry(const Hparams& h) {
    if (h.encoder.n_window < 1 || h.encoder.n_window > kMaxWindow) {
        return refuse_load("qwen3_asr: stt.qwen3_asr.encoder.n_window (%d) must lie in 1 .. %d", h.encoder.n_window,
                           kMaxWindow);
    }
    if (h.frontend.num_mels != h.encoder.num_mel_bins) {
        return refuse_load(
            "qwen3_asr: stt.frontend.num_mels (%d) != stt.qwen3_asr.encoder.num_mel_bins (%d); the encoder reads "
            "as many mel bands as the front end makes",
            h.frontend.num_mels, h.encoder.num_mel_bins);
    }
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("qwen3_asr: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate, kSampleRate);
    }
    return AURALIS_STATUS_OK;
}

// The decoder's reals: its norms stop the process on a negative epsilon.
auralis_status check_reals(const Hparams& h) {
    return check_values(kLogPrefix, {{"stt.qwen3_asr.decoder.rms_norm_eps", h.decoder.rms_norm_eps, kEpsilon},
                                     {"stt.qwen3_asr.decoder.rope_theta", h.decoder.rope_theta, kPositiveReal}});
}

}  // namespace

auralis_status hparams(const gguf_context* meta, Hparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_model_keys(meta, out); s) return s;
    if (auto s = check_reals(out); s) return s;
    if (auto s = read_frontend_keys(meta, out.frontend); s) return s;
    if (auto s = check_model(out); s) return s;
    return check_audio_geometry(out);
}

auralis_status check_token_ids(const Hparams& hp) {
    const struct {
        const char* key;
        int32_t id;
    } ids[] = {
        {"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
        {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id},
        {"tokenizer.ggml.eos_token_id", hp.eos_id},
    };
    for (const auto& [key, id] : ids) {
        if (id < 0 || id >= hp.decoder.vocab_size) {
            return refuse_load(
                "qwen3_asr: %s (%d) is not below stt.qwen3_asr.decoder.vocab_size (%d); the decoder cannot "
                "be fed it",
                key, id, hp.decoder.vocab_size);
        }
    }
    return AURALIS_STATUS_OK;
}

int64_t max_audio_ms(const Hparams& hp) {
    const int64_t positions = hp.decoder.max_position_embeddings, hop = hp.frontend.hop_length;
    const int64_t rate = hp.frontend.sample_rate;
    if (positions <= kReservedPositions || hop <= 0 || rate <= 0) return 0;
    return (positions - kReservedPositions) * hop * kHopsPerAudioToken * 1000 / rate;
}

double ms_per_audio_token(const Hparams& hp) {
    if (hp.frontend.sample_rate <= 0) return 0.0;
    return double(hp.frontend.hop_length) * double(kHopsPerAudioToken) * 1000.0 / double(hp.frontend.sample_rate);
}

}  // namespace auralis::qwen3_asr
