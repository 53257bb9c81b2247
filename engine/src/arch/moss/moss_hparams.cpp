#include "arch/moss/moss_hparams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/frontend/mel_frontend_keys.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::moss {

namespace {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kDefaultChunkSeconds = 30;

std::string key(const char* name) { return std::string("stt.moss.") + name; }

auralis_status read_ints(const gguf_context* meta, std::initializer_list<std::pair<const char*, int32_t*>> fields) {
    for (const auto& [name, field] : fields) {
        if (auto s = gguf_req_i32(meta, key(name).c_str(), kLogPrefix, *field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_encoder(const gguf_context* meta, MossHparams& h) {
    if (auto s = read_ints(meta, {{"encoder.n_layers", &h.enc_n_layers},
                                  {"encoder.d_model", &h.enc_d_model},
                                  {"encoder.n_heads", &h.enc_n_heads},
                                  {"encoder.ffn_dim", &h.enc_ffn_dim},
                                  {"encoder.num_mel_bins", &h.enc_num_mel_bins},
                                  {"encoder.max_source_positions", &h.enc_max_source_positions}});
        s) {
        return s;
    }
    if (auto s = gguf_req_str(meta, key("encoder.activation").c_str(), kLogPrefix, h.enc_activation); s) return s;
    return read_ints(meta, {{"adaptor.input_dim", &h.adaptor_input_dim}, {"audio_merge_size", &h.audio_merge_size}});
}

auralis_status read_decoder(const gguf_context* meta, MossHparams& h) {
    if (auto s = read_ints(meta, {{"decoder.n_layers", &h.dec_n_layers},
                                  {"decoder.hidden_size", &h.dec_hidden},
                                  {"decoder.intermediate_size", &h.dec_intermediate},
                                  {"decoder.n_heads", &h.dec_n_heads},
                                  {"decoder.n_kv_heads", &h.dec_n_kv_heads},
                                  {"decoder.head_dim", &h.dec_head_dim}});
        s) {
        return s;
    }
    if (auto s = gguf_req_str(meta, key("decoder.hidden_act").c_str(), kLogPrefix, h.dec_hidden_act); s) return s;
    if (auto s = gguf_req_f32(meta, key("decoder.rms_norm_eps").c_str(), kLogPrefix, h.rms_norm_eps); s) return s;
    if (auto s = gguf_req_f32(meta, key("decoder.rope_theta").c_str(), kLogPrefix, h.rope_theta); s) return s;
    if (auto s = read_ints(meta, {{"decoder.max_position_embeddings", &h.max_position_embeddings}}); s) return s;
    if (auto s =
            gguf_opt_bool(meta, key("decoder.tie_word_embeddings").c_str(), kLogPrefix, true, h.tie_word_embeddings);
        s) {
        return s;
    }
    return read_ints(meta, {{"decoder.vocab_size", &h.vocab_size}, {"audio_token_id", &h.audio_token_id}});
}

// A required, non-empty i32 array.
auralis_status read_i32_array(const gguf_context* meta, const char* name, std::vector<int32_t>& out) {
    const std::string k = key(name);
    const int32_t read = gguf_get_i32_array(meta, k.c_str(), out);
    if (read == kGgufAbsent) return refuse_load("moss: missing required KV %s", k.c_str());
    if (read == kGgufWrongType) return refuse_load("moss: KV %s has wrong type (want i32 array)", k.c_str());
    if (out.empty()) return refuse_load("moss: KV %s is an empty array", k.c_str());
    return AURALIS_STATUS_OK;
}

// The instruction pieces come as a set: without both arrays, none of them.
auralis_status read_instruction(const gguf_context* meta, MossHparams& h) {
    if (auto s = gguf_opt_str(meta, key("prompt_instruction").c_str(), kLogPrefix, "", h.prompt_instruction); s) {
        return s;
    }
    const bool head =
        gguf_get_i32_array(meta, key("prompt_instruction_head_tokens").c_str(), h.instruction_head_tokens) == kGgufRead;
    const bool tail =
        gguf_get_i32_array(meta, key("prompt_instruction_tail_tokens").c_str(), h.instruction_tail_tokens) == kGgufRead;
    if (head && tail) return AURALIS_STATUS_OK;
    h.prompt_instruction.clear();
    h.instruction_head_tokens.clear();
    h.instruction_tail_tokens.clear();
    return AURALIS_STATUS_OK;
}

auralis_status read_prompt(const gguf_context* meta, MossHparams& h) {
    if (auto s = gguf_req_f32(meta, key("audio_tokens_per_second").c_str(), kLogPrefix, h.audio_tokens_per_second); s) {
        return s;
    }
    if (auto s = read_ints(meta, {{"time_marker_every_seconds", &h.time_marker_every_seconds}}); s) return s;
    if (auto s = gguf_opt_bool(meta, key("enable_time_marker").c_str(), kLogPrefix, true, h.enable_time_marker); s) {
        return s;
    }
    if (auto s = read_i32_array(meta, "prompt_prefix_tokens", h.prompt_prefix_tokens); s) return s;
    if (auto s = read_i32_array(meta, "prompt_suffix_tokens", h.prompt_suffix_tokens); s) return s;
    if (auto s = read_i32_array(meta, "digit_tokens", h.digit_tokens); s) return s;
    return read_instruction(meta, h);
}

// An optional count of the front end: absent keeps 0.
auralis_status read_optional_u32(const gguf_context* meta, const char* name, int32_t& out) {
    uint32_t value = 0;
    const int32_t read = gguf_get_u32(meta, name, value);
    if (read == kGgufWrongType || (read == kGgufRead && value > uint32_t(INT32_MAX))) {
        return refuse_load("moss: \"%s\" has wrong type", name);
    }
    if (read == kGgufRead) out = int32_t(value);
    return AURALIS_STATUS_OK;
}

auralis_status read_frontend(const gguf_context* meta, MossFrontendKeys& f) {
    if (auto s = read_mel_frontend_keys(meta, kLogPrefix, "slaney", f); s) return s;
    if (auto s = read_optional_u32(meta, "stt.frontend.chunk_length", f.chunk_length); s) return s;
    if (auto s = read_optional_u32(meta, "stt.frontend.n_samples", f.n_samples); s) return s;
    return read_optional_u32(meta, "stt.frontend.nb_max_frames", f.nb_max_frames);
}

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v <= 0) return false;
    }
    return true;
}

auralis_status check_encoder(const MossHparams& h) {
    if (!positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.enc_num_mel_bins})) {
        return refuse_load("moss: encoder hparams must be positive");
    }
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("moss: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    if (h.enc_activation != "gelu") {
        return refuse_load("moss: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    }
    if (h.audio_merge_size <= 0 || int64_t{h.audio_merge_size} * h.dec_hidden != h.adaptor_input_dim) {
        return refuse_load("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", h.adaptor_input_dim,
                           h.dec_hidden, h.audio_merge_size);
    }
    if (h.enc_d_model != h.dec_hidden) {
        return refuse_load(
            "moss: encoder d_model (%d) != decoder hidden_size (%d); the adaptor merges encoder frames of decoder "
            "width",
            h.enc_d_model, h.dec_hidden);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_decoder(const MossHparams& h) {
    if (!positive(
            {h.dec_n_layers, h.dec_hidden, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate})) {
        return refuse_load("moss: decoder hparams must be positive");
    }
    if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
        return refuse_load("moss: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
    }
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_load("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    }
    if (!h.tie_word_embeddings) {
        return refuse_load("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_prompt_and_frontend(const MossHparams& h) {
    if (h.frontend.type != "mel") return refuse_load("moss: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("moss: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate, kSampleRate);
    }
    if (h.frontend.num_mels != h.enc_num_mel_bins) {
        return refuse_load("moss: stt.frontend.num_mels (%d) != stt.moss.encoder.num_mel_bins (%d)",
                           h.frontend.num_mels, h.enc_num_mel_bins);
    }
    const float rate = h.audio_tokens_per_second;
    if (!std::isfinite(rate) || rate <= 0.0f || rate > 1.0e6f) {
        return refuse_load("moss: stt.moss.audio_tokens_per_second (%g) must be a finite positive number",
                           double(rate));
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_ids(const char* name, const std::vector<int32_t>& ids, int32_t vocab) {
    for (int32_t id : ids) {
        if (id < 0 || id >= vocab) {
            return refuse_load("moss: stt.moss.%s holds token id %d outside 0 .. %d", name, id, vocab - 1);
        }
    }
    return AURALIS_STATUS_OK;
}

// The decoder's reals: its norms stop the process on a negative epsilon.
auralis_status check_reals(const MossHparams& h) {
    return check_values(kLogPrefix, {{"stt.moss.decoder.rms_norm_eps", h.rms_norm_eps, kEpsilon},
                                     {"stt.moss.decoder.rope_theta", h.rope_theta, kPositiveReal}});
}

}  // namespace

auralis_status moss_hparams(const gguf_context* meta, MossHparams& h) {
    if (auto s = read_encoder(meta, h); s) return s;
    if (auto s = read_decoder(meta, h); s) return s;
    if (auto s = check_reals(h); s) return s;
    if (auto s = read_prompt(meta, h); s) return s;
    if (h.digit_tokens.size() != 10) {
        return refuse_load("moss: stt.moss.digit_tokens must have 10 entries, got %zu", h.digit_tokens.size());
    }
    if (auto s = read_frontend(meta, h.frontend); s) return s;
    if (auto s = check_encoder(h); s) return s;
    if (auto s = check_decoder(h); s) return s;
    return check_prompt_and_frontend(h);
}

auralis_status moss_check_token_ids(const MossHparams& h) {
    if (h.audio_token_id >= h.vocab_size) {
        return refuse_load("moss: stt.moss.audio_token_id (%d) outside 0 .. %d", h.audio_token_id, h.vocab_size - 1);
    }
    const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
        {"prompt_prefix_tokens", &h.prompt_prefix_tokens},
        {"prompt_suffix_tokens", &h.prompt_suffix_tokens},
        {"digit_tokens", &h.digit_tokens},
        {"prompt_instruction_head_tokens", &h.instruction_head_tokens},
        {"prompt_instruction_tail_tokens", &h.instruction_tail_tokens},
    };
    for (const auto& [name, ids] : arrays) {
        if (auto s = check_ids(name, *ids, h.vocab_size); s) return s;
    }
    return AURALIS_STATUS_OK;
}

int32_t moss_chunk_samples(const MossHparams& h) {
    return h.frontend.n_samples > 0 ? h.frontend.n_samples : kDefaultChunkSeconds * h.frontend.sample_rate;
}

int32_t moss_audio_token_count(const MossHparams& h, int64_t samples) {
    const int64_t divisor = int64_t{2} * h.frontend.hop_length * h.audio_merge_size;
    if (samples <= 0 || divisor <= 0) return 0;
    return int32_t((samples + divisor - 1) / divisor);
}

int32_t moss_clip_token_count(const MossHparams& h, int64_t samples) {
    const int64_t chunk = moss_chunk_samples(h);
    if (chunk <= 0) return 0;
    int64_t total = 0;
    for (int64_t e = 0; e < samples; e += chunk) total += moss_audio_token_count(h, std::min(samples - e, chunk));
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace auralis::moss
