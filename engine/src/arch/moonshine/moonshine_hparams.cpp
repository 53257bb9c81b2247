/*
 * Fills the hyper-parameter record from GGUF metadata through tables that pair a key with its
 * field, its default if it has one, and its accepted range. The checks that follow cover what a
 * range cannot express: relations between fields, and settings for which the graphs have no code.
 * Work stops at the first failure and its status goes up to the loader. The frame arithmetic at
 * the end predicts the encoder's output length from the same kernel and stride lists, so it must
 * stay in step with the stem.
 */
#include "arch/moonshine/moonshine_hparams.h"

#include <string>
#include <vector>

#include "family/moonshine/moonshine_key_readers.h"

namespace auralis {

namespace {

constexpr const char* kTag = kMoonshineLogPrefix;

// The key/value head counts default to the query heads: 0, which no file
// may store, stands for absent until the table is read.
std::vector<RangedKey> key_table(MoonshineHparams& hp) {
    // The rows point straight into hp, so a table is usable only while hp lives. Keys wrapped in
    // optional carry the value used when the file lacks them, such as 10000 for rope_theta.
    const std::string m = "stt.moonshine.", stem = "stt.moonshine.conv_stem.";
    return {
        {m + "encoder.n_layers", &hp.enc_n_layers, kPositiveCount},
        {m + "encoder.d_model", &hp.enc_d_model, kSize},
        {m + "encoder.n_heads", &hp.enc_n_heads, kPositiveCount},
        {m + "encoder.n_kv_heads", optional(&hp.enc_n_kv_heads, 0), kPositiveCount},
        {m + "encoder.ffn_dim", &hp.enc_ffn_dim, kSize},
        {m + "encoder.activation", &hp.enc_activation},
        {m + "decoder.n_layers", &hp.dec_n_layers, kPositiveLayerCount},
        {m + "decoder.d_model", &hp.dec_d_model, kSize},
        {m + "decoder.n_heads", &hp.dec_n_heads, kPositiveCount},
        {m + "decoder.n_kv_heads", optional(&hp.dec_n_kv_heads, 0), kPositiveCount},
        {m + "decoder.ffn_dim", &hp.dec_ffn_dim, kSize},
        {m + "decoder.activation", &hp.dec_activation},
        {m + "decoder.vocab_size", &hp.dec_vocab_size, kSize},
        {m + "decoder.max_position_embeddings", &hp.dec_max_position_embeddings, kMoonshineDecoderPositions},
        {m + "decoder.tie_word_embeddings", optional(&hp.tie_word_embeddings, true)},
        {m + "bos_token_id", &hp.bos_token_id, kTokenId},
        {m + "eos_token_id", &hp.eos_token_id, kTokenId},
        {m + "pad_token_id", &hp.pad_token_id, kTokenId},
        {m + "decoder_start_token_id", &hp.decoder_start_token_id, kTokenId},
        {m + "partial_rotary_factor", optional(&hp.partial_rotary_factor, 0.9f), kFraction},
        {m + "rope_theta", optional(&hp.rope_theta, 10000.0f), kPositiveReal},
        {m + "attention_bias", optional(&hp.attention_bias, false)},
        {m + "pad_head_dim_to_multiple_of", optional(&hp.pad_head_dim_to_multiple_of, 0), kMoonshineHeadPadding},
        {stem + "channels", &hp.conv_channels, kSize, Stored::kEither},
        {stem + "kernel_sizes", &hp.conv_kernel_sizes, kSize, Stored::kEither},
        {stem + "strides", &hp.conv_strides, kFactor, Stored::kEither},
        {stem + "groupnorm_num_groups", optional(&hp.groupnorm_num_groups, 1), kPositiveCount},
        {stem + "groupnorm_eps", optional(&hp.groupnorm_eps, 1e-5f), kEpsilon},
    };
}

std::vector<RangedKey> capability_table(MoonshineHparams& hp) {
    // These flags land in hp only; the model's public capabilities are read separately by the
    // loader.
    const std::string cap = "stt.capability.";
    return {
        {cap + "lang_detect", optional(&hp.lang_detect, false)},
        {cap + "translate", optional(&hp.translate, false)},
        {cap + "timestamps", optional(&hp.timestamps, false)},
    };
}

auralis_status read_keys(const gguf_context* meta, MoonshineHparams& hp) {
    // A non-zero status counts as failure here and in the functions below, so the first one ends
    // the reading.
    if (auto s = read_ranged_keys(meta, kTag, key_table(hp)); s) return s;
    if (auto s = moonshine_read_frontend(meta, kTag, hp.frontend_type, hp.sample_rate); s) return s;
    if (auto s = read_ranged_keys(meta, kTag, capability_table(hp)); s) return s;
    // With 8 query heads and no stored key/value count, the count becomes 8; a stored count stays.
    // This has to follow the table read, because before it 0 does not yet mean absent.
    if (hp.enc_n_kv_heads == 0) hp.enc_n_kv_heads = hp.enc_n_heads;
    if (hp.dec_n_kv_heads == 0) hp.dec_n_kv_heads = hp.dec_n_heads;
    return AURALIS_STATUS_OK;
}

// Takes remainders by the head counts, so it may run only after the ranged read has ruled out
// zero.
auralis_status check_sizes(const MoonshineHparams& hp) {
    // A width of 288 with 8 heads gives 36 values per head, while 290 would leave 2 over and is
    // refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return moonshine_refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                                hp.enc_n_heads);
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return moonshine_refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                                hp.dec_n_heads);
    }
    // Besides cross-attention, moonshine_encode depends on this: it sizes its read of the encoder
    // output by dec_d_model.
    if (hp.enc_d_model != hp.dec_d_model) {
        return moonshine_refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                                hp.enc_d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_kinds(const MoonshineHparams& hp) {
    // The encoder block applies GELU whatever the file says, so another activation would load and
    // then compute wrong values.
    if (hp.enc_activation != "gelu") {
        return moonshine_refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                                hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return moonshine_refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                                hp.dec_activation.c_str());
    }
    // The decoder view passes the token embedding as the head, which would be the wrong matrix for
    // an untied model.
    if (!hp.tie_word_embeddings) {
        return moonshine_refuse(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor)");
    }
    if (hp.attention_bias) {
        return moonshine_refuse(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    }
    if (hp.frontend_type != "raw") {
        return moonshine_refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    // Samples enter the encoder graph as they are given; the run does not resample them.
    if (hp.sample_rate != 16000)
        return moonshine_refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    return AURALIS_STATUS_OK;
}

auralis_status check_stem(const MoonshineHparams& hp) {
    // The sizes are tested before the lists are indexed below. The encoder later reads strides 0
    // to 2 without a test of its own.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return moonshine_refuse(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const auto& c = hp.conv_channels;
    // The first layer feeds the group norm and the last feeds the blocks, so both need the model
    // width; the middle one is free. With enc_d_model 288, [288, 576, 288] passes and [288, 576,
    // 320] is refused.
    if (c[0] != hp.enc_d_model || c[2] != hp.enc_d_model) {
        return moonshine_refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                                c[2], hp.enc_d_model);
    }
    // The stem normalises all values as one group and has no shape for more.
    if (hp.groupnorm_num_groups != 1) {
        return moonshine_refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                                hp.groupnorm_num_groups);
    }
    return AURALIS_STATUS_OK;
}

// The rotary part of each head.
auralis_status check_rotary(const MoonshineHparams& hp) {
    const char* factor = "stt.moonshine.partial_rotary_factor";
    // Encoder and decoder share the factor but may differ in head count, and so in head width: 288
    // values make heads of 36 with 8 heads and of 48 with 6. The factor is therefore checked
    // against both.
    if (auto s = moonshine_check_rotary(kTag, factor, hp.partial_rotary_factor, hp.enc_d_model / hp.enc_n_heads); s) {
        return s;
    }
    return moonshine_check_rotary(kTag, factor, hp.partial_rotary_factor, hp.dec_d_model / hp.dec_n_heads);
}

auralis_status check_special_ids(const MoonshineHparams& hp) {
    // The bound is the decoder's vocabulary, since the start id is fed to the decoder and the end
    // id is compared with the ids it produces.
    const int32_t ids[4] = {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id};
    return moonshine_check_special_ids(ids, hp.dec_vocab_size, kTag, "stt.moonshine.decoder.vocab_size");
}

}  // namespace

auralis_status moonshine_hparams(const gguf_context* meta, MoonshineHparams& hp) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Reading comes first because the checks divide by values it has validated. After a failure hp
    // keeps whatever was read so far and should be dropped.
    if (auto s = read_keys(meta, hp); s) return s;
    if (auto s = check_sizes(hp); s) return s;
    if (auto s = check_kinds(hp); s) return s;
    if (auto s = check_rotary(hp); s) return s;
    if (auto s = check_stem(hp); s) return s;
    return check_special_ids(hp);
}

// Applies the length rule of an unpadded convolution three times. With kernels 127, 7, 3 and
// strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames.
int32_t moonshine_encoder_frames(const MoonshineHparams& hp, int64_t n_samples) {
    if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int64_t length = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t kernel = hp.conv_kernel_sizes[i], stride = hp.conv_strides[i];
        // A length below the kernel has no full window, and a stride of 0 would divide by zero;
        // either way there are no frames.
        if (kernel < 1 || stride < 1 || length < kernel) return 0;
        length = (length - kernel) / stride + 1;
    }
    // The arithmetic is 64-bit, so a count that does not fit the return type is reported as 0 and
    // not cut short.
    return length > 0 && length <= INT32_MAX ? static_cast<int32_t>(length) : 0;
}

// 194 positions give 48500 ms. The widening happens before the multiplication.
int64_t moonshine_max_audio_ms(const MoonshineHparams& hp) { return 250 * int64_t(hp.dec_max_position_embeddings); }

}  // namespace auralis
