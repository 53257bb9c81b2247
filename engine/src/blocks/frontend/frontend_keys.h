// The stt.frontend.* keys of a model file: one record holding every value a
// front end may be given and which of them the file held, and one reader.
// The keys are the same for every architecture; what differs is which ones
// a file must hold, what an absent one means, and how an integer is stored.
// An architecture states that in its rules, in the order its keys are read
// (the first refused key is the one its line names), and every value is
// held to a range before anything is sized from it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "auralis.h"
#include "gguf.h"
#include "runtime/metadata_values.h"

namespace auralis {

// Each stt.frontend.* key, named by what follows the prefix.
enum class FrontendKey : uint8_t {
    kType,
    kSampleRate,
    kNumMels,
    kNFft,
    kWinLength,
    kHopLength,
    kWindow,
    kNormalize,
    kPadMode,
    kMelNorm,
    kFbankStyle,
    kDither,
    kPreEmphasis,
    kFMin,
    kFMax,
    kLogClampMin,
    kLogClampMax,
    kTopDb,
    kGlobalLogMelMax,
    kMelLowerHz,
    kMelUpperHz,
    kLogmelFloorDb,
    kCenter,
    kUpscaleSamples,
    kSnipEdges,
    kApplyCmvn,
    kDeltas,
    kLfrM,
    kLfrN,
    kChunkLength,
    kNSamples,
    kNbMaxFrames,
    kDeltaWinLength,
    kStackFactor,
};
inline constexpr size_t kFrontendKeyCount = size_t(FrontendKey::kStackFactor) + 1;

// The full name of a key, "stt.frontend.<name>".
const char* frontend_key_name(FrontendKey key);

// Every stt.frontend.* value. A key the file leaves out keeps the value
// below unless its rule gives another; `present` tells which the file held.
struct FrontendKeys {
    std::string type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode = "reflect";
    std::string mel_norm;
    std::string fbank_style;
    float dither = 0.0f;  // kept; the front ends are deterministic
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    float log_clamp_min = 0.0f;
    float log_clamp_max = 0.0f;
    float top_db = 0.0f;
    float global_log_mel_max = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
    float logmel_floor_db = 0.0f;
    bool center = true;
    bool upscale_samples = true;
    bool snip_edges = true;
    bool apply_cmvn = false;
    bool deltas = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t chunk_length = 0;  // seconds
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    int32_t delta_win_length = 0;
    int32_t stack_factor = 0;
    std::bitset<kFrontendKeyCount> present;

    bool has(FrontendKey key) const { return present.test(size_t(key)); }
};

// The value an optional key takes when the file leaves it out: a number, a
// flag or a text of the key's own type; none keeps what the record holds.
using FrontendFallback = std::variant<std::monostate, int32_t, float, bool, const char*>;

// How one key is read. A required key the file leaves out, or holds with
// another type, is refused; an optional one is refused only for another
// type. `range` replaces the key's usual one (kNoRange keeps it): the band
// count, window and hop ceilings of frontend_limits.h, the sample rate
// rule's range, finite reals, kOptionalSize for the clip window, kCount for
// delta_win_length and stack_factor, kKaldiStackRange for lfr_m and lfr_n.
struct FrontendKeyRule {
    FrontendKey key;
    bool required = true;
    FrontendFallback fallback = {};
    ValueRange range = kNoRange;
    Stored stored = Stored::kUnsigned;
};

// An architecture's rules, in reading order.
using FrontendKeyRules = std::vector<FrontendKeyRule>;

FrontendKeyRule required_key(FrontendKey key, ValueRange range = kNoRange, Stored stored = Stored::kUnsigned);
FrontendKeyRule optional_key(FrontendKey key, FrontendFallback fallback = {}, ValueRange range = kNoRange,
                             Stored stored = Stored::kUnsigned);

// The rules of several sets, in order.
FrontendKeyRules joined_rules(std::initializer_list<FrontendKeyRules> sets);

// num_mels, sample_rate, n_fft, win_length and hop_length: required,
// unsigned 32-bit, in their usual ranges.
FrontendKeyRules frontend_size_rules();

// sample_rate in `rate`, then num_mels, n_fft, win_length and hop_length
// in kOptionalSize, all required and unsigned 32-bit: for a loader whose own
// checks after the reading bound the sizes.
FrontendKeyRules frontend_size_rules_checked_later(ValueRange rate);

// The log-mel settings most files store. Required: type, the sizes, window,
// normalize, dither, pre_emphasis, f_min, f_max. Optional: pad_mode
// ("reflect"), mel_norm (`mel_norm_default`), center (true).
FrontendKeyRules mel_frontend_rules(const char* mel_norm_default);

// The clip window some files state: chunk_length, n_samples and
// nb_max_frames, each optional; absent, a value keeps what it holds.
FrontendKeyRules frontend_window_rules();

// Copies num_mels, sample_rate, n_fft, win_length and hop_length into a
// record with fields of the same names.
template <class Record>
void copy_frontend_sizes(const FrontendKeys& keys, Record& record) {
    record.num_mels = keys.num_mels;
    record.sample_rate = keys.sample_rate;
    record.n_fft = keys.n_fft;
    record.win_length = keys.win_length;
    record.hop_length = keys.hop_length;
}

// Reads the keys of `rules` in order into `keys` and marks each one the
// file holds as present. The first key missing, of another type or outside
// its range ends the reading with read_ranged_keys' line led by `tag` and
// AURALIS_STATUS_GGUF_LOAD_ERROR; a null file gives
// AURALIS_STATUS_INVALID_ARGUMENT.
auralis_status read_frontend_keys(const gguf_context* ctx, const char* tag, const FrontendKeyRules& rules,
                                  FrontendKeys& keys);

// The rows of the keys in a loader's own table, for a loader whose table
// reads other keys between them; they mark nothing present.
std::vector<RangedKey> frontend_key_rows(const FrontendKeyRules& rules, FrontendKeys& keys);

}  // namespace auralis
