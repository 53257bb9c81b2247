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
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// A layer count the loader checks against the layers the file holds
// (Binder::layers_present) before it sizes anything from it: the file's
// tensors are its ceiling, and their line is the one that tells.
inline constexpr ValueRange kLayerCount{0.0, 2147483647.0, "a layer count"};
inline constexpr ValueRange kPositiveLayerCount{1.0, 2147483647.0, "a layer count"};
// A token id, checked against the rows it indexes (check_id_below) once the
// loader knows them.
inline constexpr ValueRange kTokenId{0.0, double(kMaxMetadataSize), "a token id"};
// A token id that may be -1, none.
inline constexpr ValueRange kOptionalTokenId{-1.0, double(kMaxMetadataSize), "a token id or -1"};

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

// How the file stores an integer key. An integer array's elements are
// signed 32-bit values, or with kEither signed or unsigned ones.
enum class Stored : uint8_t {
    // An unsigned 32-bit value (sizes, counts, ids): a value above INT32_MAX
    // falls outside every range.
    kUnsigned,
    // An unsigned 32-bit value kept bit for bit: 2^32 - 1 reads as -1, the
    // "none" of an optional id.
    kUnsignedBits,
    // A signed 32-bit value.
    kSigned,
    // A signed or an unsigned 32-bit value, kept bit for bit.
    kEither,
};

// An optional key: absent, the field takes `fallback`. With
// `other_type_is_absent`, a value of another type counts as absent too;
// otherwise it is refused.
template <class T>
struct Optional {
    T* field;
    T fallback;
    bool other_type_is_absent = false;
};

template <class T>
Optional<T> optional(T* field, T fallback) {
    return {field, std::move(fallback)};
}
inline Optional<std::string> optional(std::string* field, const char* fallback) { return {field, fallback}; }

// The field a key fills: a pointer for a required key, an Optional for one
// the file may leave out.
using KeyField = std::variant<int32_t*, float*, bool*, std::string*, std::vector<int32_t>*, Optional<int32_t>,
                              Optional<float>, Optional<bool>, Optional<std::string>, Optional<std::vector<int32_t>>>;

// Texts and flags have no range; every number declares one.
inline constexpr ValueRange kNoRange{1.0, 0.0, "undeclared"};

// The most elements an integer array may hold.
inline constexpr int64_t kMaxMetadataArray = kMaxMetadataCount;

// One key of a loader's table: its name, the field it fills, the range its
// value (an array: each element) must fall in, and how the file stores it.
struct RangedKey {
    std::string key;
    KeyField field;
    ValueRange range = kNoRange;
    Stored stored = Stored::kUnsigned;
};

// Reads and checks the keys in order. The first one missing ("<tag>:
// required KV "<key>" missing or wrong type"), of another type ("<tag>:
// optional KV "<key>" has wrong type"), outside its range (check_values'
// line, "<key>[<i>]" for an array element) or an array of more than
// kMaxMetadataArray elements ends the reading with
// AURALIS_STATUS_GGUF_LOAD_ERROR. A number whose key declares no range is
// refused as well: every number has one. A field changes only when its key
// is read or, for an optional one, absent.
auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::span<const RangedKey> keys);
auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::initializer_list<RangedKey> keys);

// The rows of several tables, in order: an architecture's table of its own
// keys and the shared ones.
std::vector<RangedKey> joined_tables(std::initializer_list<std::vector<RangedKey>> tables);

// Checks each element of a list the loader read (or made) against `range`,
// naming the first one outside it "<key>[<i>]" in check_values' line.
auralis_status check_elements(const char* tag, const char* key, const std::vector<int32_t>& values,
                              const ValueRange& range);

// The sample rate rule: a model runs at the rate its front end is built for
// (stt.frontend.sample_rate) and reports it in its capabilities. Most
// architectures run at 16 kHz only and refuse any other rate; the few whose
// runs time everything by the file's rate take any rate their front end can
// honour, from kMinModelSampleRate to kMaxModelSampleRate.
inline constexpr int32_t kModelSampleRate = 16000;
inline constexpr int32_t kMinModelSampleRate = 8000;
inline constexpr int32_t kMaxModelSampleRate = 48000;

// The range of stt.frontend.sample_rate in a loader's table: the sample
// rate rule below then holds it to the rates the model runs at.
inline constexpr ValueRange kSampleRateKey{0.0, 2147483647.0, "a sample rate"};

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
