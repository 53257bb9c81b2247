/*
 * Reads stt.frontend.* keys straight into the caller's MelFrontendConfig through a table of rows
 * pointing at its fields, then checks the record as a whole.
 */
#include "blocks/frontend/mel_frontend_metadata.h"

#include <string>
#include <vector>

#include "blocks/frontend/frontend_limits.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

// Each key the record has a field for: absent, the field keeps what it holds.
std::vector<RangedKey> key_table(MelFrontendConfig& c) {
    const std::string fe = "stt.frontend.";
    // Passes the field's current value as its default, which is how an absent key changes nothing:
    // n_fft stays 512 in a fresh record.
    const auto keep = [](auto* field) { return optional(field, *field); };
    return {
        {fe + "sample_rate", keep(&c.sample_rate), kSampleRateKey, Stored::kEither},
        {fe + "num_mels", keep(&c.num_mels), kFrontendBandRange, Stored::kEither},
        {fe + "n_fft", keep(&c.n_fft), kFrontendWindowRange, Stored::kEither},
        {fe + "win_length", keep(&c.win_length), kFrontendWindowRange, Stored::kEither},
        {fe + "hop_length", keep(&c.hop_length), kFrontendHopRange, Stored::kEither},
        {fe + "pre_emphasis", keep(&c.pre_emphasis), kFinite},
        {fe + "f_min", keep(&c.f_min), kFinite},
        {fe + "f_max", keep(&c.f_max), kFinite},
        {fe + "global_log_mel_max", keep(&c.global_log_mel_max), kFinite},
        {fe + "log_clamp_min", keep(&c.log_clamp_min), kFinite},
        {fe + "top_db", keep(&c.top_db), kFinite},
        {fe + "pad_mode", keep(&c.pad_mode)},
        {fe + "window", keep(&c.window)},
        {fe + "normalize", keep(&c.normalize)},
    };
}

}  // namespace

auralis_status read_mel_frontend_config(const gguf_context* ctx, const char* tag, MelFrontendConfig& config) {
    // A null context is a caller's mistake rather than a bad file, hence the different status and
    // no logged line.
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, tag, key_table(config)); s) return s;
    // The rows judge keys singly; this judges them together. A file giving only f_min 9000 passes
    // its row but fails against the default f_max of 8000.
    return mel_frontend_config_check(config, tag);
}

}  // namespace auralis
