// Typed readers of GGUF metadata. ggml's own getters abort the process when a
// value has another type than the one asked for, so every reader here checks
// the key's type first.
//
// Three kinds:
//  - status readers (gguf_get_*) log nothing and answer kGgufAbsent,
//    kGgufRead or kGgufWrongType; the destination changes only on kGgufRead;
//  - optional readers (gguf_opt_*) store a default for an absent key;
//  - required readers (gguf_req_*) fail for an absent key.
// Optional and required readers log an error naming the caller's tag and the
// key and return AURALIS_STATUS_GGUF_LOAD_ERROR on a bad key.
//
// The readers that fill a model's capabilities and language lists are in
// runtime/model_readers.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralis.h"
#include "gguf.h"

namespace auralis {

enum GgufReadResult : int32_t {
    kGgufAbsent = 0,
    kGgufRead = 1,
    kGgufWrongType = 2,
};

// A string with a non-null value.
int32_t gguf_get_str(const gguf_context* ctx, const char* key, std::string& out);
// An unsigned 32-bit value only.
int32_t gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out);
// A signed or an unsigned 32-bit value; an unsigned value is stored bit for bit.
int32_t gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out);
// A 32-bit float.
int32_t gguf_get_f32(const gguf_context* ctx, const char* key, float& out);
// An array of strings; a null element counts as the wrong type. The vector is
// replaced whole.
int32_t gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
// An array of signed 32-bit integers; a non-empty array without data counts
// as the wrong type. The vector is replaced whole.
int32_t gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Optional readers: absent stores `fallback`; the accepted type stores the
// value; any other type logs "<tag>: optional KV "<key>" has wrong type".
auralis_status gguf_opt_bool(const gguf_context* ctx, const char* key, const char* tag, bool fallback, bool& out);
// A signed 32-bit value only: an unsigned 32-bit value is the wrong type.
auralis_status gguf_opt_i32(const gguf_context* ctx, const char* key, const char* tag, int32_t fallback, int32_t& out);
auralis_status gguf_opt_str(const gguf_context* ctx, const char* key, const char* tag, const char* fallback,
                            std::string& out);

// Required readers: absent or another type logs
// "<tag>: required KV "<key>" missing or wrong type".
auralis_status gguf_req_f32(const gguf_context* ctx, const char* key, const char* tag, float& out);
auralis_status gguf_req_str(const gguf_context* ctx, const char* key, const char* tag, std::string& out);
auralis_status gguf_req_u32(const gguf_context* ctx, const char* key, const char* tag, uint32_t& out);
// An unsigned 32-bit key (the type model files store sizes and counts in)
// handed back signed, the type the engine computes with. A value above
// INT32_MAX is refused with "<tag>: required KV "<key>" value <v> does not
// fit a signed 32-bit integer".
auralis_status gguf_req_i32(const gguf_context* ctx, const char* key, const char* tag, int32_t& out);

// Lists of required numbers are read with their ranges through
// read_ranged_keys (runtime/metadata_values.h).

// Logs the error "<tag>: <message>" and answers AURALIS_STATUS_GGUF_LOAD_ERROR:
// the refusal of a model file whose keys do not fit together.
auralis_status refuse_model_file(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Two optional readers with the shorter wrong-type line
// "<tag>: KV <key> has wrong type": a 32-bit float, and an unsigned 32-bit
// value stored bit for bit.
auralis_status kv_get_f32(const gguf_context* ctx, const char* key, const char* tag, float fallback, float& out);
auralis_status gguf_opt_u32(const gguf_context* ctx, const char* key, const char* tag, int32_t fallback, int32_t& out);

// A required array of signed or unsigned 32-bit integers, stored bit for bit
// (an empty array is read). 1 without a context; 4 with a line naming the
// key when it is absent, not an array, or of other elements.
auralis_status gguf_read_int_array(const gguf_context* ctx, const char* key, const char* tag,
                                   std::vector<int32_t>& out);

}  // namespace auralis
