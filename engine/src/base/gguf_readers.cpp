/*
 * Each lookup goes through find_typed, which turns a key into an index and a result code; a ggml
 * value getter gets the index only after kGgufRead. The gguf_get_* readers hand that code to their
 * caller. The optional and required readers turn it into an auralis_status and log on refusal,
 * either through read_optional with a getter and a refusal function, or by calling a gguf_get_*
 * reader. Nothing is kept between calls, so the readers can be called in any order.
 */
#include "base/gguf_readers.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/log.h"

namespace auralis {

namespace {

// The key's index when present with `type`; reports absent or wrong type.
int32_t find_typed(const gguf_context* ctx, const char* key, gguf_type type, int64_t* index) {
    // A null context or key counts as absent: an optional reader then stores its fallback and
    // succeeds, while a required one refuses.
    if (ctx == nullptr || key == nullptr) return kGgufAbsent;
    const int64_t found = gguf_find_key(ctx, key);
    if (found < 0) return kGgufAbsent;
    // The match is exact, with no widening: a key stored as INT32 is the wrong type for a caller
    // that asks for UINT32. *index is written only after this test passes.
    if (gguf_get_kv_type(ctx, found) != type) return kGgufWrongType;
    *index = found;
    return kGgufRead;
}

// An array key whose elements have `element_type`.
int32_t find_array(const gguf_context* ctx, const char* key, gguf_type element_type, int64_t* index) {
    const int32_t result = find_typed(ctx, key, GGUF_TYPE_ARRAY, index);
    if (result != kGgufRead) return result;
    // The element type may be asked for only once the key is known to be an array, hence the
    // find_typed call first. *index is already set when the element type differs, so callers must
    // go by the result and not by the index.
    return gguf_get_arr_type(ctx, *index) == element_type ? kGgufRead : kGgufWrongType;
}

// Shares its signature with wrong_type, so read_optional can take either one as `refuse`; the two
// differ only in the line they log.
auralis_status wrong_optional(const char* tag, const char* key) {
    engine_log(kLogError, "%s: optional KV \"%s\" has wrong type", tag, key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status wrong_type(const char* tag, const char* key) {
    engine_log(kLogError, "%s: KV %s has wrong type", tag, key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// The required readers test only for kGgufRead, so absent and wrong type both end here with one
// message.
auralis_status missing_required(const char* tag, const char* key) {
    engine_log(kLogError, "%s: required KV \"%s\" missing or wrong type", tag, key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// An optional key of one type: absent stores the fallback, that type the
// value `get` reads, any other type gives `refuse`'s line and status.
template <class T, class Get>
auralis_status read_optional(const gguf_context* ctx, const char* key, gguf_type type, T fallback, T& out, Get get,
                             auralis_status (*refuse)(const char*, const char*), const char* tag) {
    // The -1 never reaches `get`, which runs only in the kGgufRead case, after find_typed has set
    // the index.
    int64_t index = -1;
    switch (find_typed(ctx, key, type, &index)) {
        case kGgufAbsent: out = fallback; return AURALIS_STATUS_OK;
        case kGgufRead: out = get(ctx, index); return AURALIS_STATUS_OK;
        // `out` keeps the caller's value here; neither the fallback nor the stored value is
        // written.
        default: return refuse(tag, key);
    }
}

}  // namespace

int32_t gguf_get_str(const gguf_context* ctx, const char* key, std::string& out) {
    int64_t index = -1;
    const int32_t result = find_typed(ctx, key, GGUF_TYPE_STRING, &index);
    if (result != kGgufRead) return result;
    const char* value = gguf_get_val_str(ctx, index);
    // Tested before the assignment, because building a std::string from a null pointer is
    // undefined. `out` is still untouched at this point.
    if (value == nullptr) return kGgufWrongType;
    out = value;
    return kGgufRead;
}

int32_t gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
    int64_t index = -1;
    const int32_t result = find_typed(ctx, key, GGUF_TYPE_UINT32, &index);
    if (result == kGgufRead) out = gguf_get_val_u32(ctx, index);
    return result;
}

// Tries INT32 first and then UINT32, so the second lookup decides what is reported: a missing key
// is absent both times, and a float key gives kGgufWrongType.
int32_t gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out) {
    int64_t index = -1;
    if (find_typed(ctx, key, GGUF_TYPE_INT32, &index) == kGgufRead) {
        out = gguf_get_val_i32(ctx, index);
        return kGgufRead;
    }
    const int32_t result = find_typed(ctx, key, GGUF_TYPE_UINT32, &index);
    // Keeps the bits, so a stored 4294967295 is read as -1. gguf_req_i32 is the reader that
    // refuses such values.
    if (result == kGgufRead) out = static_cast<int32_t>(gguf_get_val_u32(ctx, index));
    return result;
}

int32_t gguf_get_f32(const gguf_context* ctx, const char* key, float& out) {
    int64_t index = -1;
    const int32_t result = find_typed(ctx, key, GGUF_TYPE_FLOAT32, &index);
    if (result == kGgufRead) out = gguf_get_val_f32(ctx, index);
    return result;
}

int32_t gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    int64_t index = -1;
    const int32_t result = find_array(ctx, key, GGUF_TYPE_STRING, &index);
    if (result != kGgufRead) return result;
    const size_t count = gguf_get_arr_n(ctx, index);
    // Collected in a local vector, so a null element halfway through returns without having
    // changed `out`.
    std::vector<std::string> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const char* value = gguf_get_arr_str(ctx, index, i);
        if (value == nullptr) return kGgufWrongType;
        values.emplace_back(value);
    }
    out = std::move(values);
    return kGgufRead;
}

int32_t gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    int64_t index = -1;
    const int32_t result = find_array(ctx, key, GGUF_TYPE_INT32, &index);
    if (result != kGgufRead) return result;
    const size_t count = gguf_get_arr_n(ctx, index);
    // Handled before the data pointer is looked at, so an empty array is a successful read
    // whatever that pointer is.
    if (count == 0) {
        out.clear();
        return kGgufRead;
    }
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, index));
    if (data == nullptr) return kGgufWrongType;
    out.assign(data, data + count);
    return kGgufRead;
}

auralis_status gguf_opt_bool(const gguf_context* ctx, const char* key, const char* tag, bool fallback, bool& out) {
    return read_optional(ctx, key, GGUF_TYPE_BOOL, fallback, out, gguf_get_val_bool, wrong_optional, tag);
}

auralis_status gguf_opt_i32(const gguf_context* ctx, const char* key, const char* tag, int32_t fallback, int32_t& out) {
    return read_optional(ctx, key, GGUF_TYPE_INT32, fallback, out, gguf_get_val_i32, wrong_optional, tag);
}

auralis_status gguf_opt_str(const gguf_context* ctx, const char* key, const char* tag, const char* fallback,
                            std::string& out) {
    // Goes through gguf_get_str instead of read_optional to keep its null check: a string key with
    // a null value is refused as the wrong type.
    std::string value;
    switch (gguf_get_str(ctx, key, value)) {
        // A null fallback becomes the empty string, since a std::string cannot be assigned from a
        // null pointer.
        case kGgufAbsent: out = fallback != nullptr ? fallback : ""; return AURALIS_STATUS_OK;
        case kGgufRead: out = std::move(value); return AURALIS_STATUS_OK;
        default: return wrong_optional(tag, key);
    }
}

auralis_status gguf_req_f32(const gguf_context* ctx, const char* key, const char* tag, float& out) {
    return gguf_get_f32(ctx, key, out) == kGgufRead ? AURALIS_STATUS_OK : missing_required(tag, key);
}

auralis_status gguf_req_str(const gguf_context* ctx, const char* key, const char* tag, std::string& out) {
    return gguf_get_str(ctx, key, out) == kGgufRead ? AURALIS_STATUS_OK : missing_required(tag, key);
}

auralis_status gguf_req_u32(const gguf_context* ctx, const char* key, const char* tag, uint32_t& out) {
    return gguf_get_u32(ctx, key, out) == kGgufRead ? AURALIS_STATUS_OK : missing_required(tag, key);
}

auralis_status gguf_req_i32(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
    // Read unsigned first so the range can be tested before the conversion: 2147483647 is stored,
    // while 2147483648 is refused and `out` stays as it was.
    uint32_t value = 0;
    if (gguf_get_u32(ctx, key, value) != kGgufRead) return missing_required(tag, key);
    if (value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        engine_log(kLogError, "%s: required KV \"%s\" value %u does not fit a signed 32-bit integer", tag, key, value);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    out = static_cast<int32_t>(value);
    return AURALIS_STATUS_OK;
}

auralis_status refuse_model_file(const char* tag, const char* format, ...) {
    // Holds 511 characters and the terminator; vsnprintf cuts a longer message.
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format a second time.
    engine_log(kLogError, "%s: %s", tag, message);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status kv_get_f32(const gguf_context* ctx, const char* key, const char* tag, float fallback, float& out) {
    return read_optional(ctx, key, GGUF_TYPE_FLOAT32, fallback, out, gguf_get_val_f32, wrong_type, tag);
}

auralis_status gguf_opt_u32(const gguf_context* ctx, const char* key, const char* tag, int32_t fallback, int32_t& out) {
    // Adapts the unsigned getter to the signed destination by keeping the bits: a stored
    // 3000000000 comes out as -1294967296.
    const auto as_signed = [](const gguf_context* c, int64_t i) {
        return static_cast<int32_t>(gguf_get_val_u32(c, i));
    };
    return read_optional(ctx, key, GGUF_TYPE_UINT32, fallback, out, as_signed, wrong_type, tag);
}

auralis_status gguf_read_int_array(const gguf_context* ctx, const char* key, const char* tag,
                                   std::vector<int32_t>& out) {
    // Tested here because find_typed would report a null context as an absent key, which gives a
    // different status and a log line.
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    int64_t index = -1;
    // Asks for any array instead of using find_array, so that a non-array and a wrong element type
    // get separate messages and both integer types are accepted.
    switch (find_typed(ctx, key, GGUF_TYPE_ARRAY, &index)) {
        case kGgufAbsent:
            engine_log(kLogError, "%s: missing required KV %s", tag, key);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        case kGgufWrongType:
            engine_log(kLogError, "%s: KV %s is not an array", tag, key);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        default: break;
    }
    const gguf_type element = gguf_get_arr_type(ctx, index);
    if (element != GGUF_TYPE_INT32 && element != GGUF_TYPE_UINT32) {
        engine_log(kLogError, "%s: KV %s array element type is not u32/i32 (got %d)", tag, key, int(element));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // ggml's array getter must not see a string array: the type is checked first.
    const size_t count = gguf_get_arr_n(ctx, index);
    out.resize(count);
    // Both accepted element types are four bytes wide, so one copy serves them, and unsigned
    // values above INT32_MAX come out negative. The count test keeps a possibly null pointer away
    // from memcpy when the array is empty.
    if (count > 0) std::memcpy(out.data(), gguf_get_arr_data(ctx, index), count * sizeof(int32_t));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
