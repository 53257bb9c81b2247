/*
 * Fills the hyper-parameter record from a GGUF file and refuses models the encoder, decoder or
 * frontend cannot run. Tables bind each model and capability key to a field of the record, while
 * the frontend keys pass through an intermediate record and are copied over. Only when all keys
 * are read do the checks compare the values with each other and with the supported settings, so a
 * missing key is reported before an inconsistent value. The token ids are checked by a separate
 * call, because the end-of-text id comes from outside the record. The first failure ends the load
 * with its status.
 */
#include "arch/whisper/whisper_hparams.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::whisper {

namespace {

// Each row holds a key, the field it fills and, where given, the range and stored form it must
// have. The rows point into `h`, so the record must stay in place until the table has been read.
// The optional ids and the suppress lists take the field's present content as their default, so an
// absent key leaves them as they were.
std::vector<RangedKey> model_table(WhisperHparams& h) {
    const std::string w = "stt.whisper.";
    // The optional ids are unsigned and kept bit for bit: 2^32 - 1 is none.
    const auto optional_id = [](const std::string& key, int32_t& field) {
        // A stored 4294967295 has the same 32 bits as -1, so it lands in the field as the record's
        // own mark for an unset id.
        return RangedKey{key, optional(&field, field), kOptionalTokenId, Stored::kUnsignedBits};
    };
    return {
        {w + "encoder.n_layers", &h.enc_n_layers, kPositiveCount},
        {w + "encoder.d_model", &h.enc_d_model, kSize},
        {w + "encoder.n_heads", &h.enc_n_heads, kPositiveCount},
        {w + "encoder.ffn_dim", &h.enc_ffn_dim, kSize},
        {w + "encoder.num_mel_bins", &h.enc_num_mel_bins, kSize},
        {w + "encoder.max_source_positions", &h.enc_max_source_positions, kSize},
        {w + "encoder.activation", &h.enc_activation},
        {w + "decoder.n_layers", &h.dec_n_layers, kPositiveCount},
        {w + "decoder.d_model", &h.dec_d_model, kSize},
        {w + "decoder.n_heads", &h.dec_n_heads, kPositiveCount},
        {w + "decoder.ffn_dim", &h.dec_ffn_dim, kSize},
        {w + "decoder.max_target_positions", &h.dec_max_target_positions, kSize},
        {w + "decoder.vocab_size", &h.dec_vocab_size, kSize},
        {w + "decoder.activation", &h.dec_activation},
        {w + "decoder.tie_word_embeddings", optional(&h.dec_tie_word_embeddings, true)},
        {w + "decoder.scale_embedding", optional(&h.dec_scale_embedding, false)},
        {w + "decoder_start_token_id", &h.decoder_start_token_id, kTokenId},
        {w + "no_timestamps_token_id", &h.no_timestamps_token_id, kTokenId},
        optional_id(w + "sot_token_id", h.sot_token_id),
        optional_id(w + "transcribe_token_id", h.transcribe_token_id),
        optional_id(w + "translate_token_id", h.translate_token_id),
        optional_id(w + "prev_sot_token_id", h.prev_sot_token_id),
        {w + "suppress_tokens", optional(&h.suppress_tokens, h.suppress_tokens), kTokenId, Stored::kSigned},
        {w + "begin_suppress_tokens", optional(&h.begin_suppress_tokens, h.begin_suppress_tokens), kTokenId,
         Stored::kSigned},
    };
}

auralis_status read_frontend(const gguf_context* ctx, WhisperHparams& h) {
    using enum FrontendKey;
    // Type, window and normalization must be in the file. The defaults given here for dither,
    // padding mode, centering and mel norm are the very values check_frontend accepts, so a file
    // that omits those keys still loads.
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), optional_key(kDither, 0.0f), optional_key(kPreEmphasis, 0.0f),
         optional_key(kFMin, 0.0f), optional_key(kFMax, 8000.0f), optional_key(kPadMode, "reflect"),
         optional_key(kCenter, true), optional_key(kMelNorm, "slaney")},
        frontend_window_rules(),
    });
    FrontendKeys k;
    // These three are seeded from the record because they are copied back below: whatever the
    // reader leaves alone returns unchanged instead of being reset.
    k.chunk_length = h.fe_chunk_length;
    k.n_samples = h.fe_n_samples;
    k.nb_max_frames = h.fe_nb_max_frames;
    // Nothing has been copied yet, so a failed read leaves the record's frontend fields as they
    // were.
    if (auto s = read_frontend_keys(ctx, kLogPrefix, rules, k); s) return s;
    h.fe_type = k.type;
    h.fe_num_mels = k.num_mels;
    h.fe_sample_rate = k.sample_rate;
    h.fe_n_fft = k.n_fft;
    h.fe_win_length = k.win_length;
    h.fe_hop_length = k.hop_length;
    h.fe_window = k.window;
    h.fe_normalize = k.normalize;
    h.fe_dither = k.dither;
    h.fe_pre_emphasis = k.pre_emphasis;
    h.fe_f_min = k.f_min;
    h.fe_f_max = k.f_max;
    h.fe_pad_mode = k.pad_mode;
    h.fe_center = k.center;
    h.fe_mel_norm = k.mel_norm;
    h.fe_chunk_length = k.chunk_length;
    h.fe_n_samples = k.n_samples;
    h.fe_nb_max_frames = k.nb_max_frames;
    return AURALIS_STATUS_OK;
}

// An absent flag reads as false, and none of the checks below looks at these fields.
std::vector<RangedKey> capability_table(WhisperHparams& h) {
    const std::string cap = "stt.capability.";
    return {
        {cap + "lang_detect", optional(&h.cap_lang_detect, false)},
        {cap + "translate", optional(&h.cap_translate, false)},
        {cap + "timestamps", optional(&h.cap_timestamps, false)},
    };
}

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// call's arguments against its format string.
auralis_status refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs one line and returns the load error, so a check can refuse and leave in a single return
// statement. A message longer than the buffer is cut off, not overrun.
auralis_status refuse(const char* format, ...) {
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes through "%s" because it can contain text from the file, where a
    // percent sign would otherwise be taken as a conversion.
    engine_log(kLogError, "%s", line);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// Runs after the ranges of the table have been applied: the remainders below need head counts
// other than zero.
auralis_status check_model(const WhisperHparams& h) {
    // The heads split the width evenly: 1280 over 20 heads gives 64 each, while 12 heads would
    // leave a remainder of 8 and be refused.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    }
    // The cross pass takes its keys and values from encoder states that are enc_d_model wide, so
    // both halves must agree on the width.
    if (h.enc_d_model != h.dec_d_model) {
        return refuse("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                      h.enc_d_model, h.dec_d_model);
    }
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu") {
        return refuse("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                      h.enc_activation.c_str(), h.dec_activation.c_str());
    }
    // Here and for the embedding scale, an absent key yields the supported value, so only a file
    // that states the opposite is refused.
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
    return AURALIS_STATUS_OK;
}

// Names are compared exactly, case included. Since the band count is compared with the encoder's,
// the model keys must have been read before this runs.
auralis_status check_frontend(const WhisperHparams& h) {
    if (auto s = check_sample_rate(kLogPrefix, h.fe_sample_rate); s) return s;
    if (h.fe_win_length != h.fe_n_fft) {
        return refuse("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                      h.fe_win_length, h.fe_n_fft);
    }
    // The frontend's bands are the rows of the encoder's input: 128 bands cannot feed a model
    // built for 80.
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
    // Written as a negated equality so that NaN is refused as well: it compares unequal to zero. A
    // negative zero passes.
    if (!(h.fe_dither == 0.0f)) {
        return refuse("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                      double(h.fe_dither));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// A failure can leave the record partly filled, so its values count only after an OK status.
auralis_status whisper_hparams(const gguf_context* ctx, WhisperHparams* hp) {
    if (ctx == nullptr || hp == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    WhisperHparams& h = *hp;
    if (auto s = read_ranged_keys(ctx, kLogPrefix, model_table(h)); s) return s;
    // Covers both an absent key and a stored "none". It needs the decoder start id from the table
    // just read, and it gives whisper_check_token_ids a real id to test. The other optional ids
    // stay negative when unset.
    if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
    if (auto s = read_frontend(ctx, h); s) return s;
    if (auto s = read_ranged_keys(ctx, kLogPrefix, capability_table(h)); s) return s;
    if (auto s = check_model(h); s) return s;
    return check_frontend(h);
}

auralis_status whisper_check_token_ids(const WhisperHparams& hp, int32_t eot) {
    const int32_t vocab = hp.dec_vocab_size;
    // The order of the rows decides which key is named when several ids are out of range, since
    // the loop stops at the first one.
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
        // Ids count from zero, so a vocabulary of 51865 ends at id 51864, and an id equal to the
        // size is already outside.
        if (auto s = check_id_below(kLogPrefix, key, id, vocab, "stt.whisper.decoder.vocab_size"); s) return s;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
