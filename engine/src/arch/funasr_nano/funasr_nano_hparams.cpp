/*
 * Fills a FunAsrNanoHparams from GGUF metadata and refuses files whose values the engine cannot
 * run. funasr_nano_hparams builds one table that ties each key to a field of the caller's struct,
 * reads the whole table, and then walks kChecks, which compare fields with each other or with the
 * supported names. Reading has to come first, because two checks take remainders by head counts
 * from the file. The two functions at the end derive the longest clip and the audio time per token
 * from the filled struct.
 */
#include "arch/funasr_nano/funasr_nano_hparams.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::funasr_nano {

namespace {

constexpr int32_t kSampleRate = 16000;
// Positions every run keeps from the audio: the prompt's overhead and the
// output reserve.
constexpr int64_t kReservedPositions = 304;
// Encoder rows folded into one audio token under use_low_frame_rate. Both functions at the end use
// it, so the clip limit and the time per token stay consistent.
constexpr int64_t kLowFrameRateStride = 8;

// The front end's keys close the table.
FrontendKeyRules frontend_rules() {
    using enum FrontendKey;
    // The type, window, normalize and fbank style strings are only read through these rules; which
    // values are accepted is decided later by the checks on those fields.
    return joined_rules({
        {required_key(kType)},
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), required_key(kFbankStyle), required_key(kDither),
         optional_key(kUpscaleSamples, true), optional_key(kSnipEdges, true), required_key(kLfrM), required_key(kLfrN),
         optional_key(kApplyCmvn, false)},
    });
}

// Each row holds the address of a field in h, so reading the table writes straight into the
// caller's struct, and the table must not outlive it. Rows without a range are the strings, which
// the checks compare, and the optional flags, whose fallback of true repeats the default in the
// header.
std::vector<RangedKey> key_table(FunAsrNanoHparams& h) {
    const std::string k = "stt.funasr_nano.";
    EncoderHparams& e = h.encoder;
    AdaptorHparams& a = h.adaptor;
    DecoderHparams& d = h.decoder;
    FrontendHparams& f = h.frontend;
    return joined_tables({
        {
            {k + "encoder.n_blocks", &e.n_blocks, kPositiveLayerCount},
            {k + "encoder.tp_blocks", &e.tp_blocks, kLayerCount},
            {k + "encoder.d_model", &e.d_model, kSize},
            {k + "encoder.d_input", &e.d_input, kSize},
            {k + "encoder.n_heads", &e.n_heads, kPositiveCount},
            {k + "encoder.d_ff", &e.d_ff, kSize},
            {k + "encoder.kernel_size", &e.kernel_size, kSize},
            {k + "encoder.sanm_shift", &e.sanm_shift, kOptionalSize},
            {k + "encoder.attention_type", &e.attention_type},
            {k + "encoder.normalize_before", optional(&e.normalize_before, true)},
            {k + "adaptor.n_blocks", &a.n_blocks, kCount},
            {k + "adaptor.encoder_dim", &a.encoder_dim, kSize},
            {k + "adaptor.llm_dim", &a.llm_dim, kSize},
            {k + "adaptor.pre_ffn_dim", &a.pre_ffn_dim, kSize},
            {k + "adaptor.block_ffn_dim", &a.block_ffn_dim, kSize},
            {k + "adaptor.n_heads", &a.n_heads, kPositiveCount},
            {k + "adaptor.d_head", &a.d_head, kSize},
            {k + "adaptor.layer_norm_eps", &a.layer_norm_eps, kEpsilon},
            {k + "adaptor.activation", &a.activation},
            {k + "adaptor.downsample_rate", &a.downsample_rate, kFactor},
            {k + "adaptor.use_low_frame_rate", optional(&a.use_low_frame_rate, true)},
            {k + "decoder.n_layers", &d.n_layers, kPositiveCount},
            {k + "decoder.hidden_size", &d.hidden_size, kSize},
            {k + "decoder.intermediate_size", &d.intermediate_size, kSize},
            {k + "decoder.n_heads", &d.n_heads, kPositiveCount},
            {k + "decoder.n_kv_heads", &d.n_kv_heads, kPositiveCount},
            {k + "decoder.head_dim", &d.head_dim, kSize},
            {k + "decoder.vocab_size", &d.vocab_size, kSize},
            {k + "decoder.max_position_embeddings", &d.max_position_embeddings, kSize},
            {k + "decoder.rms_norm_eps", &d.rms_norm_eps, kEpsilon},
            {k + "decoder.rope_theta", &d.rope_theta, kPositiveReal},
            {k + "decoder.tie_word_embeddings", optional(&d.tie_word_embeddings, true)},
            {k + "decoder.activation", &d.activation},
        },
        frontend_key_rows(frontend_rules(), f),
    });
}

// One check: false when it fails, after its line.
using Check = bool (*)(const FunAsrNanoHparams&);

// Hands ok back unchanged, so a check can return the call directly and a log line appears only on
// failure.
bool fail(bool ok, const char* line) {
    if (!ok) engine_log(kLogError, "%s", line);
    return ok;
}

// The attribute needs this separate declaration, as GCC does not take it after the parameter list
// of a definition. It makes the compiler match the arguments from the third on against the format.
bool failf(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The line is built in a fixed buffer: vsnprintf cuts a longer one and still ends it with a null,
// so a very long string from the file cannot overrun it.
bool failf(bool ok, const char* format, ...) {
    if (ok) return true;
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Passing the finished line through "%s" keeps a percent sign in a file's string from being
    // read as another conversion.
    engine_log(kLogError, "%s", line);
    return false;
}

// The first block stands apart from the rest, and the memory kernel is
// centred on its frame.
bool encoder_sizes(const FunAsrNanoHparams& h) {
    const EncoderHparams& e = h.encoder;
    // A kernel of 11 has five frames on each side of its centre, while 10 has no centre frame. A
    // negative odd size fails too, since -3 % 2 is -1 in C++. One block is refused because none
    // would follow the first.
    return failf(e.n_blocks > 1 && e.kernel_size % 2 == 1,
                 "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                 "d_ff=%d kernel=%d — kernel must be positive and odd)",
                 e.n_blocks, e.tp_blocks, e.d_model, e.d_input, e.n_heads, e.d_ff, e.kernel_size);
}

bool encoder_heads(const FunAsrNanoHparams& h) {
    // Every head gets an equal slice of the row: 512 over 4 heads is 128 each, while 512 over 6
    // leaves 2 and fails. The remainder needs a non-zero n_heads.
    return failf(h.encoder.d_model % h.encoder.n_heads == 0,
                 "funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", h.encoder.d_model,
                 h.encoder.n_heads);
}

bool encoder_input(const FunAsrNanoHparams& h) {
    // Widened before multiplying, so two large counts from the file cannot overflow 32 bits and
    // match by accident. With 80 mels and 7 stacked frames, d_input has to be 560.
    const long long rows = (long long)h.frontend.num_mels * h.frontend.lfr_m;
    return failf(rows == h.encoder.d_input,
                 "funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.encoder.d_input,
                 h.frontend.num_mels, h.frontend.lfr_m, rows);
}

bool attention_type(const FunAsrNanoHparams& h) {
    return failf(h.encoder.attention_type == "sanm", "funasr_nano: unsupported encoder attention type \"%s\"",
                 h.encoder.attention_type.c_str());
}

bool adaptor_heads(const FunAsrNanoHparams& h) {
    const AdaptorHparams& a = h.adaptor;
    // d_head is a key of its own, so the product is compared exactly instead of testing
    // divisibility: 8 heads of 128 need an llm_dim of 1024. The 64-bit product cannot overflow.
    return failf(int64_t{a.n_heads} * a.d_head == a.llm_dim,
                 "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", a.llm_dim, a.n_heads, a.d_head);
}

bool adaptor_activation(const FunAsrNanoHparams& h) {
    return failf(h.adaptor.activation == "relu",
                 "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                 h.adaptor.activation.c_str());
}

bool decoder_heads(const FunAsrNanoHparams& h) {
    // Query heads share key-value heads in equal groups: 16 over 8 puts two on each, while 16 over
    // 6 leaves 4 and fails.
    return failf(h.decoder.n_heads % h.decoder.n_kv_heads == 0,
                 "funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.decoder.n_heads,
                 h.decoder.n_kv_heads);
}

bool decoder_activation(const FunAsrNanoHparams& h) {
    const std::string& act = h.decoder.activation;
    // Both names stand for the same function, x times sigmoid(x), so either spelling is accepted.
    return failf(act == "silu" || act == "swish", "funasr_nano: unsupported decoder activation \"%s\"", act.c_str());
}

bool tied_head(const FunAsrNanoHparams& h) {
    return fail(h.decoder.tie_word_embeddings,
                "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                "dec.token_embd.weight as the lm_head)");
}

bool adaptor_width(const FunAsrNanoHparams& h) {
    // Together with adaptor_heads this also ties the adaptor's n_heads * d_head to the decoder's
    // width.
    return failf(h.adaptor.llm_dim == h.decoder.hidden_size,
                 "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.adaptor.llm_dim,
                 h.decoder.hidden_size);
}

bool frontend_type(const FunAsrNanoHparams& h) {
    return failf(h.frontend.type == "kaldi_fbank_lfr", "funasr_nano: unsupported frontend type \"%s\"",
                 h.frontend.type.c_str());
}

bool frontend_window(const FunAsrNanoHparams& h) {
    return failf(h.frontend.window == "hamming", "funasr_nano: unsupported frontend window \"%s\"",
                 h.frontend.window.c_str());
}

bool frontend_normalize(const FunAsrNanoHparams& h) {
    return failf(h.frontend.normalize == "none",
                 "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                 "dropped at convert)",
                 h.frontend.normalize.c_str());
}

bool fbank_style(const FunAsrNanoHparams& h) {
    return failf(h.frontend.fbank_style == "kaldi_htk", "funasr_nano: unsupported fbank_style \"%s\"",
                 h.frontend.fbank_style.c_str());
}

// The capabilities promise 16 kHz: the run is handed samples at that rate.
bool sample_rate(const FunAsrNanoHparams& h) {
    return failf(h.frontend.sample_rate == kSampleRate, "funasr_nano: stt.frontend.sample_rate (%d) must be %d",
                 h.frontend.sample_rate, kSampleRate);
}

// The adaptor's first product reads the encoder's rows.
bool adaptor_input(const FunAsrNanoHparams& h) {
    return failf(h.adaptor.encoder_dim == h.encoder.d_model,
                 "funasr_nano: stt.funasr_nano.adaptor.encoder_dim (%d) != stt.funasr_nano.encoder.d_model (%d); the "
                 "adaptor reads the encoder's output rows",
                 h.adaptor.encoder_dim, h.encoder.d_model);
}

// The checks run in this order and the first failure ends the load, so the order decides which
// line a file with several faults logs. A new check has no effect until it is listed here.
constexpr Check kChecks[] = {encoder_sizes,      encoder_heads,      encoder_input, attention_type,
                             adaptor_heads,      adaptor_activation, decoder_heads, decoder_activation,
                             tied_head,          adaptor_width,      frontend_type, frontend_window,
                             frontend_normalize, fbank_style,        sample_rate,   adaptor_input};

}  // namespace

auralis_status funasr_nano_hparams(const gguf_context* meta, FunAsrNanoHparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Has to succeed before the loop below, as encoder_heads and decoder_heads divide by values
    // read here.
    if (auto s = read_ranged_keys(meta, kLogPrefix, key_table(out)); s) return s;
    for (Check check : kChecks) {
        // After a failed check, out still holds the refused values, so a caller must not use it
        // unless the status is OK.
        if (!check(out)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// With 40960 positions, lfr_n 6, hop 160, 16000 Hz and the low frame rate, 40656 positions remain
// at 480 ms each, which gives 19514880 ms.
int64_t max_audio_ms(const FunAsrNanoHparams& hp) {
    const int64_t positions = hp.decoder.max_position_embeddings, lfr_n = hp.frontend.lfr_n;
    const int64_t hop = hp.frontend.hop_length, rate = hp.frontend.sample_rate;
    // Covers the division by rate below and keeps a context of 304 positions or fewer from giving
    // a negative length.
    if (positions <= kReservedPositions || lfr_n <= 0 || hop <= 0 || rate <= 0) return 0;
    const int64_t per_ms = hp.adaptor.use_low_frame_rate ? kLowFrameRateStride * 1000 : 1000;
    // Multiplying first and dividing once keeps the fraction that a division per factor would
    // drop. Four factors from a file can exceed 64 bits, hence the saturating product.
    return saturating_product({positions - kReservedPositions, lfr_n, hop, per_ms}) / rate;
}

double ms_per_audio_token(const FunAsrNanoHparams& hp) {
    if (hp.frontend.sample_rate <= 0) return 0.0;
    const double stride = hp.adaptor.use_low_frame_rate ? double(kLowFrameRateStride) : 1.0;
    // With lfr_n 6, hop 160 and 16000 Hz this gives 6 * 8 * 160 * 1000 / 16000 = 480 ms, or 60 ms
    // without the low frame rate.
    return double(hp.frontend.lfr_n) * stride * double(hp.frontend.hop_length) * 1000.0 /
           double(hp.frontend.sample_rate);
}

}  // namespace auralis::funasr_nano
