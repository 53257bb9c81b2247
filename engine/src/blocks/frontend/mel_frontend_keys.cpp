/*
 * Builds key table rows that tie stt.frontend.* names to a loader's own fields, with a range or
 * default where one applies. Nothing is read here: the rows carry pointers, so the fields must
 * outlive the table that a reader later works through.
 */
#include "blocks/frontend/mel_frontend_keys.h"

#include <string>

#include "blocks/frontend/frontend_limits.h"

namespace auralis {

std::vector<RangedKey> frontend_size_rows(const FrontendSizeFields& f) {
    return {
        {"stt.frontend.num_mels", f.num_mels, kFrontendBandRange},
        {"stt.frontend.sample_rate", f.sample_rate, kSampleRateKey},
        {"stt.frontend.n_fft", f.n_fft, kFrontendWindowRange},
        {"stt.frontend.win_length", f.win_length, kFrontendWindowRange},
        {"stt.frontend.hop_length", f.hop_length, kFrontendHopRange},
    };
}

std::vector<RangedKey> mel_frontend_key_table(const char* mel_norm_default, MelFrontendKeys& f) {
    const std::string fe = "stt.frontend.";
    // Joins three groups into one table: the type, the shared size rows, then the remaining
    // settings. The temporary FrontendSizeFields only carries addresses inside `f`.
    return joined_tables({
        {{fe + "type", &f.type}},
        frontend_size_rows({&f.num_mels, &f.sample_rate, &f.n_fft, &f.win_length, &f.hop_length}),
        {
            {fe + "window", &f.window},
            {fe + "normalize", &f.normalize},
            {fe + "dither", &f.dither, kFinite},
            {fe + "pre_emphasis", &f.pre_emphasis, kFinite},
            {fe + "f_min", &f.f_min, kFinite},
            {fe + "f_max", &f.f_max, kFinite},
            {fe + "pad_mode", optional(&f.pad_mode, "reflect")},
            {fe + "mel_norm", optional(&f.mel_norm, mel_norm_default)},
            {fe + "center", optional(&f.center, true)},
        },
    });
}

// Each field serves as its own default, so a loader sets its fallback before building the rows:
// n_samples holding 480000 keeps 480000 when the file has no such key.
std::vector<RangedKey> frontend_window_rows(int32_t& chunk_length, int32_t& n_samples, int32_t& nb_max_frames) {
    return {
        {"stt.frontend.chunk_length", optional(&chunk_length, chunk_length), kOptionalSize},
        {"stt.frontend.n_samples", optional(&n_samples, n_samples), kOptionalSize},
        {"stt.frontend.nb_max_frames", optional(&nb_max_frames, nb_max_frames), kOptionalSize},
    };
}

}  // namespace auralis
