#include "arch/moonshine_streaming/moonshine_streaming_hparams.h"

#include <algorithm>
#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "family/moonshine/moonshine_key_readers.h"

namespace auralis {

namespace {

constexpr const char* kTag = kMoonshineStreamingLogPrefix;

auralis_status read_encoder(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.n_layers", kTag, hp.enc_n_layers); s)
        return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.d_model", kTag, hp.enc_d_model); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.n_heads", kTag, hp.enc_n_heads); s) return s;
    if (auto s =
            gguf_opt_u32(meta, "stt.moonshine_streaming.encoder.n_kv_heads", kTag, hp.enc_n_heads, hp.enc_n_kv_heads);
        s) {
        return s;
    }
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.head_dim", kTag, hp.enc_head_dim); s)
        return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.ffn_dim", kTag, hp.enc_ffn_dim); s) return s;
    if (auto s = gguf_req_str(meta, "stt.moonshine_streaming.encoder.activation", kTag, hp.enc_activation); s) {
        return s;
    }
    if (auto s = gguf_req_f32(meta, "stt.moonshine_streaming.encoder.frame_ms", kTag, hp.frame_ms); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.encoder.frame_len", kTag, hp.frame_len); s) return s;
    return gguf_read_int_array(meta, "stt.moonshine_streaming.encoder.sliding_windows", kTag, hp.sliding_windows);
}

auralis_status read_decoder(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.n_layers", kTag, hp.dec_n_layers); s)
        return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.d_model", kTag, hp.dec_d_model); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.n_heads", kTag, hp.dec_n_heads); s) return s;
    if (auto s =
            gguf_opt_u32(meta, "stt.moonshine_streaming.decoder.n_kv_heads", kTag, hp.dec_n_heads, hp.dec_n_kv_heads);
        s) {
        return s;
    }
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.head_dim", kTag, hp.dec_head_dim); s)
        return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.ffn_dim", kTag, hp.dec_ffn_dim); s) return s;
    if (auto s = gguf_req_str(meta, "stt.moonshine_streaming.decoder.activation", kTag, hp.dec_activation); s) {
        return s;
    }
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.vocab_size", kTag, hp.dec_vocab_size); s)
        return s;
    if (auto s = moonshine_req_u32(meta, "stt.moonshine_streaming.decoder.max_position_embeddings", kTag,
                                   hp.dec_max_position_embeddings);
        s) {
        return s;
    }
    return gguf_opt_bool(meta, "stt.moonshine_streaming.decoder.tie_word_embeddings", kTag, false,
                         hp.tie_word_embeddings);
}

auralis_status read_tokens_and_attention(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    const std::pair<const char*, int32_t*> ids[] = {
        {"stt.moonshine_streaming.bos_token_id", &hp.bos_token_id},
        {"stt.moonshine_streaming.eos_token_id", &hp.eos_token_id},
        {"stt.moonshine_streaming.pad_token_id", &hp.pad_token_id},
        {"stt.moonshine_streaming.decoder_start_token_id", &hp.decoder_start_token_id},
    };
    for (const auto& [key, field] : ids) {
        if (auto s = moonshine_req_u32(meta, key, kTag, *field); s) return s;
    }
    if (auto s =
            kv_get_f32(meta, "stt.moonshine_streaming.partial_rotary_factor", kTag, 0.8f, hp.partial_rotary_factor);
        s) {
        return s;
    }
    if (auto s = kv_get_f32(meta, "stt.moonshine_streaming.rope_theta", kTag, 10000.0f, hp.rope_theta); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.moonshine_streaming.attention_bias", kTag, false, hp.attention_bias); s) {
        return s;
    }
    return gguf_opt_u32(meta, "stt.moonshine_streaming.pad_head_dim_to_multiple_of", kTag, 0,
                        hp.pad_head_dim_to_multiple_of);
}

auralis_status read_adapter_and_frontend(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (auto s = kv_get_f32(meta, "stt.moonshine_streaming.cmvn_eps", kTag, 1e-6f, hp.cmvn_eps); s) return s;
    if (auto s = gguf_opt_u32(meta, "stt.moonshine_streaming.encoder_hidden_size", kTag, hp.enc_d_model,
                              hp.encoder_hidden_size);
        s) {
        return s;
    }
    if (auto s = gguf_opt_bool(meta, "stt.moonshine_streaming.adapter_has_proj", kTag, false, hp.adapter_has_proj); s) {
        return s;
    }
    if (auto s = gguf_req_str(meta, "stt.frontend.type", kTag, hp.frontend_type); s) return s;
    if (auto s = moonshine_req_u32(meta, "stt.frontend.sample_rate", kTag, hp.sample_rate); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.capability.lang_detect", kTag, false, hp.lang_detect); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.capability.translate", kTag, false, hp.translate); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.capability.timestamps", kTag, false, hp.timestamps); s) return s;
    return gguf_opt_bool(meta, "stt.capability.streaming", kTag, true, hp.streaming);
}

auralis_status check_sizes(const MoonshineStreamingHparams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_ffn_dim <= 0) {
        return moonshine_refuse("moonshine_streaming: encoder hparams must be positive");
    }
    if (int64_t(hp.enc_d_model) < int64_t(hp.enc_n_heads) * hp.enc_head_dim) {
        return moonshine_refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                                hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
        hp.dec_ffn_dim <= 0 || hp.dec_max_position_embeddings <= 0 || hp.dec_vocab_size <= 0) {
        return moonshine_refuse("moonshine_streaming: decoder hparams must be positive");
    }
    if (int64_t(hp.dec_d_model) != int64_t(hp.dec_n_heads) * hp.dec_head_dim) {
        return moonshine_refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                                hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_kinds(const MoonshineStreamingHparams& hp) {
    if (hp.enc_activation != "gelu") {
        return moonshine_refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                                hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return moonshine_refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                                hp.dec_activation.c_str());
    }
    if (hp.tie_word_embeddings) {
        return moonshine_refuse(
            "moonshine_streaming: tie_word_embeddings=true is not supported (the model carries its own output head "
            "dec.lm_head.weight)");
    }
    if (hp.attention_bias) return moonshine_refuse("moonshine_streaming: attention_bias=true is not supported");
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return moonshine_refuse("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                                double(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return moonshine_refuse("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                                hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return moonshine_refuse("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frames(const MoonshineStreamingHparams& hp) {
    if (hp.frame_len <= 0) return moonshine_refuse("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    if (hp.sliding_windows.size() != size_t(2) * size_t(hp.enc_n_layers)) {
        return moonshine_refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                                hp.sliding_windows.size(), hp.enc_n_layers);
    }
    // A frame must at least see itself: with nothing to attend to, the
    // softmax of its row is NaN.
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        if (hp.left_window(i) < 1 || hp.right_window(i) < 0) {
            return moonshine_refuse(
                "moonshine_streaming: encoder layer %d has sliding windows (%d, %d); the left window must be at "
                "least 1 and the right one at least 0",
                i, hp.left_window(i), hp.right_window(i));
        }
    }
    // The windows add up to the context a streamed window takes on each side.
    for (int32_t w : hp.sliding_windows) {
        if (auto s = check_values(kTag, {{"stt.moonshine_streaming.encoder.sliding_windows", w, kCount}}); s) return s;
    }
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return moonshine_refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                                hp.encoder_hidden_size, hp.enc_d_model);
    }
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        return moonshine_refuse(
            "moonshine_streaming: encoder.d_model (%d) != decoder.d_model (%d) and the file has no adapter projection "
            "(stt.moonshine_streaming.adapter_has_proj=false); the encoder's frames cannot reach the decoder",
            hp.enc_d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

// What the caches and heads are sized from before any tensor checks it, and
// the reals the rotary embedding and the feature normalisation take.
auralis_status check_ranges(const MoonshineStreamingHparams& hp) {
    if (auto s = check_values(kTag, {{"stt.moonshine_streaming.decoder.max_position_embeddings",
                                      hp.dec_max_position_embeddings, kMoonshineDecoderPositions},
                                     {"stt.moonshine_streaming.pad_head_dim_to_multiple_of",
                                      hp.pad_head_dim_to_multiple_of, kMoonshineHeadPadding},
                                     {"stt.moonshine_streaming.rope_theta", hp.rope_theta, kPositiveReal},
                                     {"stt.moonshine_streaming.cmvn_eps", hp.cmvn_eps, kEpsilon}});
        s) {
        return s;
    }
    return moonshine_check_rotary(kTag, "stt.moonshine_streaming.partial_rotary_factor", hp.partial_rotary_factor,
                                  hp.dec_head_dim);
}

auralis_status check_special_ids(const MoonshineStreamingHparams& hp) {
    const int32_t ids[4] = {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id};
    return moonshine_check_special_ids(ids, hp.dec_vocab_size, kTag, "stt.moonshine_streaming.decoder.vocab_size");
}

int32_t context_sum(const MoonshineStreamingHparams& hp, int32_t side) {
    int64_t total = 0;
    for (size_t i = size_t(side); i < hp.sliding_windows.size(); i += 2) {
        total += std::max(0, hp.sliding_windows[i] - 1);
    }
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace

auralis_status moonshine_streaming_hparams(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_encoder(meta, hp); s) return s;
    if (auto s = read_decoder(meta, hp); s) return s;
    if (auto s = read_tokens_and_attention(meta, hp); s) return s;
    if (auto s = read_adapter_and_frontend(meta, hp); s) return s;
    if (auto s = check_sizes(hp); s) return s;
    if (auto s = check_kinds(hp); s) return s;
    if (auto s = check_ranges(hp); s) return s;
    if (auto s = check_frames(hp); s) return s;
    return check_special_ids(hp);
}

int32_t moonshine_streaming_encoder_frames(const MoonshineStreamingHparams& hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.frame_len <= 0) return 0;
    const int64_t frames = n_samples / hp.frame_len;
    if (frames == 0) return 0;
    const int64_t half = (frames + 1) / 2;
    return int32_t(std::min<int64_t>((half + 1) / 2, INT32_MAX));
}

int32_t moonshine_streaming_left_context(const MoonshineStreamingHparams& hp) { return context_sum(hp, 0); }

int32_t moonshine_streaming_right_context(const MoonshineStreamingHparams& hp) { return context_sum(hp, 1); }

int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHparams& hp) {
    const int64_t L = hp.dec_max_position_embeddings, fl = hp.frame_len;
    if (L <= 0 || fl <= 0) return 0;
    return std::min(L * fl * 4000 / 16000, 250 * L);
}

}  // namespace auralis
