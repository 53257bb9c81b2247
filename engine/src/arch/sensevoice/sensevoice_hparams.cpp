/*
 * Reads a SenseVoice model's hyper-parameters from GGUF metadata and refuses values the encoder or
 * front end cannot run with. sensevoice_hparams first fills the record, from a table of encoder
 * keys and special ids and then from the front-end keys, and after that checks fields against each
 * other. The first failing step ends the call, so on an error the record may be partly filled and
 * must not be used. vocab_size is not set here; the loader takes it from the tokenizer.
 */
#include "arch/sensevoice/sensevoice_hparams.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

// Each special id selects a row of the prefix table: a row past its end
// would be read out of bounds by the graph.
constexpr ValueRange kPrefixRow{0.0, double(kSenseVoicePrefixRows - 1), "a row of the prefix table"};

// Each entry pairs a key with a pointer into hp, so hp must outlive the table. attention_type
// carries no range and is compared later in check_frontend; normalize_before is the one entry with
// a default. The bounds of kPrefixRow are 0 and 15 for the 16-row table.
std::vector<RangedKey> key_table(SenseVoiceHparams& hp) {
    const std::string e = "stt.sensevoice.encoder.", sp = "stt.sensevoice.special.";
    return {
        {e + "n_blocks", &hp.n_blocks, kLayerCount},
        {e + "tp_blocks", &hp.tp_blocks, kLayerCount},
        {e + "d_model", &hp.d_model, kSize},
        {e + "d_input", &hp.d_input, kSize},
        {e + "n_heads", &hp.n_heads, kPositiveCount},
        {e + "d_ff", &hp.d_ff, kSize},
        {e + "kernel_size", &hp.kernel_size, kSize},
        {e + "sanm_shift", &hp.sanm_shift, kOptionalSize},
        {e + "attention_type", &hp.attention_type},
        {e + "normalize_before", optional(&hp.normalize_before, true)},
        {sp + "lang_auto", &hp.lang_auto, kPrefixRow},
        {sp + "lang_zh", &hp.lang_zh, kPrefixRow},
        {sp + "lang_en", &hp.lang_en, kPrefixRow},
        {sp + "lang_yue", &hp.lang_yue, kPrefixRow},
        {sp + "lang_ja", &hp.lang_ja, kPrefixRow},
        {sp + "lang_ko", &hp.lang_ko, kPrefixRow},
        {sp + "lang_nospeech", &hp.lang_nospeech, kPrefixRow},
        {sp + "withitn", &hp.withitn, kPrefixRow},
        {sp + "woitn", &hp.woitn, kPrefixRow},
    };
}

auralis_status read_frontend(const gguf_context* ctx, SenseVoiceHparams& hp) {
    using enum FrontendKey;
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), required_key(kFbankStyle), required_key(kDither),
         optional_key(kUpscaleSamples, true), optional_key(kSnipEdges, true), required_key(kLfrM), required_key(kLfrN)},
    });
    FrontendKeys k;
    // The values land in k first, so hp's front-end fields change only after the whole read has
    // succeeded.
    if (auto s = read_frontend_keys(ctx, kSenseVoiceLogPrefix, rules, k); s) return s;
    hp.frontend_type = k.type;
    copy_frontend_sizes(k, hp);
    hp.window = k.window;
    hp.normalize = k.normalize;
    hp.fbank_style = k.fbank_style;
    hp.dither = k.dither;
    hp.upscale_samples = k.upscale_samples;
    hp.snip_edges = k.snip_edges;
    hp.lfr_m = k.lfr_m;
    hp.lfr_n = k.lfr_n;
    return AURALIS_STATUS_OK;
}

// Returns the load error itself, so a check can log and leave in one return statement.
auralis_status refuse_choice(const char* what, const std::string& value, const char* only) {
    engine_log(kLogError, "sensevoice: unsupported %s \"%s\" (only \"%s\" is implemented)", what, value.c_str(), only);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// The odd test also turns away negative kernels, because -3 % 2 is -1 in C++: 11 passes, 10 and -3
// fail. n_blocks = 1 fails too, since at least one block must follow the first.
auralis_status check_encoder(const SenseVoiceHparams& hp) {
    // The first block stands apart from the rest, and the memory kernel is
    // centred on its frame.
    const bool valid = hp.n_blocks > 1 && hp.kernel_size % 2 == 1;
    if (!valid) {
        engine_log(kLogError,
                   "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                   "d_ff=%d kernel=%d — kernel must be positive and odd)",
                   hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Attention splits d_model evenly over the heads, as in 512 / 4 = 128. The modulo needs a
    // nonzero n_heads, which rests on the kPositiveCount range in key_table.
    if (hp.d_model % hp.n_heads != 0) {
        engine_log(kLogError, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const SenseVoiceHparams& hp) {
    if (auto s = check_sample_rate("sensevoice", hp.sample_rate); s) return s;
    // One input row is lfr_m stacked mel frames, for example 80 × 7 = 560. The product is taken in
    // 64 bits so that large values from the file cannot wrap around and match d_input by accident.
    if (int64_t(hp.num_mels) * hp.lfr_m != hp.d_input) {
        engine_log(kLogError, "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                   hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(int64_t(hp.num_mels) * hp.lfr_m));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // From here on exact string comparisons accept a single value per key, so "Hamming" would be
    // refused where "hamming" passes.
    if (hp.attention_type != "sanm") return refuse_choice("attention type", hp.attention_type, "sanm");
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return refuse_choice("frontend type", hp.frontend_type, "kaldi_fbank_lfr");
    }
    if (hp.window != "hamming") return refuse_choice("frontend window", hp.window, "hamming");
    if (hp.normalize != "per_feature") return refuse_choice("frontend normalize", hp.normalize, "per_feature");
    if (hp.fbank_style != "kaldi_htk") return refuse_choice("fbank_style", hp.fbank_style, "kaldi_htk");
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status sensevoice_hparams(const gguf_context* ctx, SenseVoiceHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Both reads come before both checks, because check_frontend compares d_input from the first
    // read with num_mels and lfr_m from the second.
    if (auto s = read_ranged_keys(ctx, kSenseVoiceLogPrefix, key_table(hp)); s) return s;
    if (auto s = read_frontend(ctx, hp); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    return check_frontend(hp);
}

}  // namespace auralis
