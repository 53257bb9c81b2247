// The ranges of a model file's metadata values, and the table-driven check a
// loader runs over the values it has read, before anything is sized or
// computed from them. A model file is outside input: a flipped bit turns a
// layer count of 1 into 33,554,433 and an epsilon into NaN, so every key a
// loader reads declares its range in the loader's table:
//  - counts (layers, heads, blocks) and sizes (widths, lengths, positions)
//    have a ceiling; what the file's tensors hold is checked by the loader
//    before a list or buffer is sized from them;
//  - epsilons are finite and not negative, since the tensor library stops
//    the process on a negative one;
//  - factors (downsampling, stacking, subsampling) are at least 1;
//  - every other real is finite.
// Ids a run feeds to a row lookup are checked against the rows they index
// with check_id_below once those rows are known.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <variant>

#include "auralis.h"
#include "gguf.h"

namespace auralis {

// A closed range; `what` names the kind of value in a refusal.
struct ValueRange {
    double min = 0.0;
    double max = 0.0;
    const char* what = "";
};

// The largest count of layers, heads, blocks or list entries a file may set.
inline constexpr int64_t kMaxMetadataCount = 65536;
// The largest width, length or position count a file may set.
inline constexpr int64_t kMaxMetadataSize = int64_t(1) << 24;

// A count that may be 0, up to kMaxMetadataCount.
inline constexpr ValueRange kCount{0.0, double(kMaxMetadataCount), "a count"};
// A count of at least one.
inline constexpr ValueRange kPositiveCount{1.0, double(kMaxMetadataCount), "a count"};
// A width, length or number of positions: 1 up to kMaxMetadataSize.
inline constexpr ValueRange kSize{1.0, double(kMaxMetadataSize), "a size"};
// A size that may be 0 (an absent part).
inline constexpr ValueRange kOptionalSize{0.0, double(kMaxMetadataSize), "a size"};
// A downsampling, stacking or subsampling factor.
inline constexpr ValueRange kFactor{1.0, double(kMaxMetadataCount), "a factor"};
// A normalisation epsilon.
inline constexpr ValueRange kEpsilon{0.0, 1.0, "an epsilon"};
// Any finite real.
inline constexpr ValueRange kFinite{-3.4028234663852886e38, 3.4028234663852886e38, "a real"};
// A finite real above 0 (a rotary base, a scale).
inline constexpr ValueRange kPositiveReal{1e-30, 3.4028234663852886e38, "a positive real"};
// A fraction of a width: above 0, at most 1.
inline constexpr ValueRange kFraction{1e-30, 1.0, "a fraction"};

// One value a loader has read, the key it came from and its range.
struct CheckedValue {
    const char* key;
    std::variant<int32_t, int64_t, float> value;
    ValueRange range;
};

// Checks every value in order. The first one outside its range logs
// "<tag>: <key> is <value>; <what> must be <range>" and answers
// AURALIS_STATUS_GGUF_LOAD_ERROR; a NaN or infinite real is outside every
// range.
auralis_status check_values(const char* tag, std::initializer_list<CheckedValue> values);

// A required key, the field it fills and the range its value must fall in:
// an integer key holds an unsigned or signed 32-bit value (read with
// gguf_req_i32), a real key a 32-bit float.
struct RangedKey {
    const char* key;
    std::variant<int32_t*, float*> field;
    ValueRange range;
};

// Reads and checks the keys in order; the first one missing, of another
// type or outside its range ends the reading with its line and
// AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::initializer_list<RangedKey> keys);

// The sample rate rule: a model runs at the rate its front end is built for
// (stt.frontend.sample_rate) and reports it in its capabilities. Most
// architectures run at 16 kHz only and refuse any other rate; the few whose
// runs time everything by the file's rate take any rate their front end can
// honour, from kMinModelSampleRate to kMaxModelSampleRate.
inline constexpr int32_t kModelSampleRate = 16000;
inline constexpr int32_t kMinModelSampleRate = 8000;
inline constexpr int32_t kMaxModelSampleRate = 48000;

// Refuses a stt.frontend.sample_rate other than kModelSampleRate with
// "<tag>: stt.frontend.sample_rate is <rate>; only 16000 is supported" and
// AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status check_sample_rate(const char* tag, int64_t rate);

// Refuses a rate outside [kMinModelSampleRate, kMaxModelSampleRate] with
// "<tag>: stt.frontend.sample_rate is <rate>; the front end takes 8000 to
// 48000 Hz" and AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status check_sample_rate_range(const char* tag, int64_t rate);

// An id the run feeds to a lookup of `rows` rows, the value of `rows_key`:
// negative ids (none) and ids below rows pass; any other is refused with
// "<tag>: <key> (<id>) is not below <rows_key> (<rows>); the decoder cannot
// be fed it" and AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status check_id_below(const char* tag, const char* key, int64_t id, int64_t rows, const char* rows_key);

}  // namespace auralis
