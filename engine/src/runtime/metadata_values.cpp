/*
 * Fills a loader's fields from GGUF metadata, driven by a table of keys, and lets a value through
 * only after its type and range have been checked. read_ranged_keys visits each row and picks the
 * required or optional path; read_value then fetches into a temporary, and check_read tests that
 * temporary before writing the field. Numeric refusals meet in refuse, which logs the key and its
 * bounds. The remaining checks take values a loader already holds, such as sample rates and ids,
 * and answer with the same load error.
 */
#include "runtime/metadata_values.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <type_traits>

#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis {

namespace {

// Both ends belong to the range. The finiteness test matters for infinities should a range itself
// have an infinite bound; NaN would fail the comparisons anyway.
bool inside(double value, const ValueRange& range) {
    return std::isfinite(value) && value >= range.min && value <= range.max;
}

auralis_status refuse(const char* tag, const CheckedValue& v) {
    const ValueRange& r = v.range;
    if (const float* real = std::get_if<float>(&v.value)) {
        engine_log(kLogError, "%s: %s is %g; %s must be finite and within [%g, %g]", tag, v.key, double(*real), r.what,
                   r.min, r.max);
    } else {
        // Both integer widths are brought to int64_t so that one format string serves them. The
        // bounds are doubles printed with %.0f, which shows 16777216 in full where %g would give
        // 1.67772e+07.
        const int64_t value =
            std::holds_alternative<int32_t>(v.value) ? std::get<int32_t>(v.value) : std::get<int64_t>(v.value);
        engine_log(kLogError, "%s: %s is %" PRId64 "; %s must be within [%.0f, %.0f]", tag, v.key, value, r.what, r.min,
                   r.max);
    }
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

auralis_status check_values(const char* tag, std::initializer_list<CheckedValue> values) {
    for (const CheckedValue& v : values) {
        // A double holds every 32-bit integer exactly, so edges stay sharp: 16777217 remains above
        // a maximum of 16777216, while a float would round it down onto the limit and let it pass.
        const double value = std::visit([](auto x) { return double(x); }, v.value);
        if (!inside(value, v.range)) return refuse(tag, v);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_elements(const char* tag, const char* key, const std::vector<int32_t>& values,
                              const ValueRange& range) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (inside(double(values[i]), range)) continue;
        // The name is built only for a failing element, and is kept in a local because
        // CheckedValue holds a bare pointer to it that refuse still reads.
        const std::string element = std::string(key) + "[" + std::to_string(i) + "]";
        return refuse(tag, {element.c_str(), values[i], range});
    }
    return AURALIS_STATUS_OK;
}

namespace {

auralis_status missing_required(const char* tag, const std::string& key) {
    return refuse_model_file(tag, "required KV \"%s\" missing or wrong type", key.c_str());
}

auralis_status wrong_optional(const char* tag, const std::string& key) {
    return refuse_model_file(tag, "optional KV \"%s\" has wrong type", key.c_str());
}

// The key's index when it holds one of `types`.
int32_t find_key(const gguf_context* ctx, const std::string& key, std::initializer_list<gguf_type> types,
                 int64_t* index) {
    *index = gguf_find_key(ctx, key.c_str());
    // A negative index is how gguf_find_key reports a missing key, and it must be caught before
    // the index is used to ask for a type.
    if (*index < 0) return kGgufAbsent;
    const gguf_type type = gguf_get_kv_type(ctx, *index);
    for (gguf_type t : types) {
        if (t == type) return kGgufRead;
    }
    return kGgufWrongType;
}

// One value as the file stores it, widened so that no stored value wraps
// before its range is checked.
int32_t read_value(const gguf_context* ctx, const std::string& key, Stored stored, int64_t& out) {
    int64_t index = -1;
    // kUnsigned and kUnsignedBits both take the last branch and accept the same stored type; they
    // part only in how the value is widened below.
    const int32_t found = stored == Stored::kSigned   ? find_key(ctx, key, {GGUF_TYPE_INT32}, &index)
                          : stored == Stored::kEither ? find_key(ctx, key, {GGUF_TYPE_INT32, GGUF_TYPE_UINT32}, &index)
                                                      : find_key(ctx, key, {GGUF_TYPE_UINT32}, &index);
    if (found != kGgufRead) return found;
    if (gguf_get_kv_type(ctx, index) == GGUF_TYPE_INT32) {
        out = gguf_get_val_i32(ctx, index);
    } else {
        const uint32_t value = gguf_get_val_u32(ctx, index);
        // A stored 4294967295 stays 4294967295 under kUnsigned and is then refused by the range,
        // but becomes -1 under kUnsignedBits or kEither, where a range starting at -1 accepts it.
        out = stored == Stored::kUnsigned ? int64_t(value) : int64_t(int32_t(value));
    }
    return kGgufRead;
}

// Stored describes integers only and is ignored here. The type must match exactly: a 64-bit float
// counts as the wrong type and is not narrowed.
int32_t read_value(const gguf_context* ctx, const std::string& key, Stored, float& out) {
    int64_t index = -1;
    const int32_t found = find_key(ctx, key, {GGUF_TYPE_FLOAT32}, &index);
    if (found == kGgufRead) out = gguf_get_val_f32(ctx, index);
    return found;
}

int32_t read_value(const gguf_context* ctx, const std::string& key, Stored, bool& out) {
    int64_t index = -1;
    const int32_t found = find_key(ctx, key, {GGUF_TYPE_BOOL}, &index);
    if (found == kGgufRead) out = gguf_get_val_bool(ctx, index);
    return found;
}

int32_t read_value(const gguf_context* ctx, const std::string& key, Stored, std::string& out) {
    return gguf_get_str(ctx, key.c_str(), out);
}

int32_t read_value(const gguf_context* ctx, const std::string& key, Stored stored, std::vector<int32_t>& out) {
    if (stored != Stored::kEither) return gguf_get_i32_array(ctx, key.c_str(), out);
    int64_t index = -1;
    const int32_t found = find_key(ctx, key, {GGUF_TYPE_ARRAY}, &index);
    if (found != kGgufRead) return found;
    const gguf_type element = gguf_get_arr_type(ctx, index);
    if (element != GGUF_TYPE_INT32 && element != GGUF_TYPE_UINT32) return kGgufWrongType;
    const size_t count = gguf_get_arr_n(ctx, index);
    // Unsigned elements are read through the same int32_t pointer, so 4294967295 arrives as -1. An
    // empty array skips the data call, and assigning from two null pointers then leaves an empty
    // vector.
    const auto* data = count > 0 ? static_cast<const int32_t*>(gguf_get_arr_data(ctx, index)) : nullptr;
    if (count > 0 && data == nullptr) return kGgufWrongType;
    out.assign(data, data + count);
    return kGgufRead;
}

// An integer field holds no more than 32 bits, whatever the key's range.
auralis_status check_read(const char* tag, const RangedKey& k, int64_t value, int32_t& field) {
    // The narrower of the key's range and the int32_t limits applies, which makes the cast below
    // lossless. Without it, a range reaching past INT32_MAX would let 3000000000 through and store
    // it as -1294967296.
    const ValueRange fits{std::max(k.range.min, double(INT32_MIN)), std::min(k.range.max, double(INT32_MAX)),
                          k.range.what};
    // Any nonzero status counts as a refusal in this form, so it depends on AURALIS_STATUS_OK
    // being zero.
    if (auto s = check_values(tag, {{k.key.c_str(), value, fits}}); s) return s;
    field = int32_t(value);
    return AURALIS_STATUS_OK;
}

auralis_status check_read(const char* tag, const RangedKey& k, float value, float& field) {
    if (auto s = check_values(tag, {{k.key.c_str(), value, k.range}}); s) return s;
    field = value;
    return AURALIS_STATUS_OK;
}

auralis_status check_read(const char*, const RangedKey&, bool value, bool& field) {
    field = value;
    return AURALIS_STATUS_OK;
}

auralis_status check_read(const char*, const RangedKey&, std::string& value, std::string& field) {
    field = std::move(value);
    return AURALIS_STATUS_OK;
}

auralis_status check_read(const char* tag, const RangedKey& k, std::vector<int32_t>& values,
                          std::vector<int32_t>& field) {
    // The length is judged before the elements, so an oversized array is refused without being
    // scanned. Both checks come before the move, leaving the field untouched on failure.
    if (int64_t(values.size()) > kMaxMetadataArray) {
        engine_log(kLogError, "%s: %s holds %zu elements; an array holds at most %lld", tag, k.key.c_str(),
                   values.size(), static_cast<long long>(kMaxMetadataArray));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_elements(tag, k.key.c_str(), values, k.range); s) return s;
    field = std::move(values);
    return AURALIS_STATUS_OK;
}

// What a field's read value is held in before its range is checked.
template <class T>
struct Held {
    using type = T;
};
// An int32_t field is held in 64 bits until checked, so an unsigned value above INT32_MAX reaches
// the range test intact. This also selects the int64_t overloads of read_value and check_read.
template <>
struct Held<int32_t> {
    using type = int64_t;
};

// A number without a declared range is a mistake of the table.
template <class T>
bool needs_range(const RangedKey& k) {
    constexpr bool number =
        std::is_same_v<T, int32_t> || std::is_same_v<T, float> || std::is_same_v<T, std::vector<int32_t>>;
    // kNoRange runs from 1 down to 0, so min <= max is false for it. Writing the test as a
    // negation also catches a NaN bound.
    return number && !(k.range.min <= k.range.max);
}

template <class T>
auralis_status read_required(const gguf_context* ctx, const char* tag, const RangedKey& k, T* field) {
    // Tested before the file is touched, so a row lacking its range fails with every file,
    // including those without the key.
    if (needs_range<T>(k)) return refuse_model_file(tag, "%s declares no range", k.key.c_str());
    typename Held<T>::type value{};
    if (read_value(ctx, k.key, k.stored, value) != kGgufRead) return missing_required(tag, k.key);
    return check_read(tag, k, value, *field);
}

template <class T>
auralis_status read_optional(const gguf_context* ctx, const char* tag, const RangedKey& k, const Optional<T>& o) {
    if (needs_range<T>(k)) return refuse_model_file(tag, "%s declares no range", k.key.c_str());
    typename Held<T>::type value{};
    const int32_t found = read_value(ctx, k.key, k.stored, value);
    // A wrong type is settled first. When the row tolerates it, the code falls past the next line
    // and takes the fallback just as for an absent key.
    if (found == kGgufWrongType && !o.other_type_is_absent) return wrong_optional(tag, k.key);
    // Only a value from the file is range-checked. The fallback is stored as given, so it may lie
    // outside the range, for example -1 for a key whose range starts at 0.
    if (found == kGgufRead) return check_read(tag, k, value, *o.field);
    *o.field = o.fallback;
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::span<const RangedKey> keys) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    for (const RangedKey& k : keys) {
        const auralis_status s = std::visit(
            [&](const auto& field) {
                using Field = std::decay_t<decltype(field)>;
                // The variant's alternative decides the path: a plain pointer marks a required
                // key, and an Optional carries its own fallback.
                if constexpr (std::is_pointer_v<Field>) {
                    return read_required(ctx, tag, k, field);
                } else {
                    return read_optional(ctx, tag, k, field);
                }
            },
            k.field);
        // Rows before the failing one have already written their fields, so after an error the
        // target is partly filled and should not be used.
        if (s != AURALIS_STATUS_OK) return s;
    }
    return AURALIS_STATUS_OK;
}

std::vector<RangedKey> joined_tables(std::initializer_list<std::vector<RangedKey>> tables) {
    std::vector<RangedKey> rows;
    // Rows are copied with their field pointers, so the fields must outlive the joined table.
    // Repeated keys are kept, and when two rows share a field the later one is read last and wins.
    for (const std::vector<RangedKey>& table : tables) rows.insert(rows.end(), table.begin(), table.end());
    return rows;
}

auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::initializer_list<RangedKey> keys) {
    // The span only borrows the list's array, which lives until the caller's full expression ends
    // and so covers the whole read.
    return read_ranged_keys(ctx, tag, std::span<const RangedKey>(keys.begin(), keys.size()));
}

auralis_status check_sample_rate(const char* tag, int64_t rate) {
    if (rate == kModelSampleRate) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: stt.frontend.sample_rate is %" PRId64 "; only %d is supported", tag, rate,
               kModelSampleRate);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_sample_rate_range(const char* tag, int64_t rate) {
    // Both limits are accepted: 8000 and 48000 pass, 7999 and 48001 are refused.
    if (rate >= kMinModelSampleRate && rate <= kMaxModelSampleRate) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: stt.frontend.sample_rate is %" PRId64 "; the front end takes %d to %d Hz", tag, rate,
               kMinModelSampleRate, kMaxModelSampleRate);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_id_below(const char* tag, const char* key, int64_t id, int64_t rows, const char* rows_key) {
    // Rows are numbered from 0, so with 100 rows the id 99 passes and 100 is refused. A negative
    // id passes for any row count of 0 or more, so code that does the lookup must treat it as
    // none.
    if (id < rows) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s (%" PRId64 ") is not below %s (%" PRId64 "); the decoder cannot be fed it", tag, key,
               id, rows_key, rows);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
