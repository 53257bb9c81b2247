// The cases of the boundary sweep: a model file's bytes with one metadata
// value (or one legacy header field) overwritten in place by a boundary
// value of its type. The values: 0, -1, 1, 2^24+1, 2^31-1, 2^32-1 and the
// held value negated, converted to the type; for 64-bit integers also 2^32,
// 2^53+1, 2^62, INT64_MAX and INT64_MIN; for reals also NaN, FLT_MAX and
// 1e-40, and for 64-bit reals DBL_MAX. Repeats and the held value itself are
// left out. Every element of an array takes them, but of a per-token table
// (an array as long as tokenizer.ggml.tokens) only the first, the last and
// those of the tokens the file names by id: the tokenizer treats every other
// token as it treats the first. A string takes none.
#pragma once

#include <gguf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gguf_layout.h"

namespace metadata_sweep {

// A changed file: the base file's bytes with `patch` written at `offset`.
struct Case {
    std::string what;
    size_t offset = 0;
    std::vector<uint8_t> patch;

    std::vector<uint8_t> bytes(const std::vector<uint8_t>& base) const {
        std::vector<uint8_t> out = base;
        std::copy(patch.begin(), patch.end(), out.begin() + std::ptrdiff_t(offset));
        return out;
    }
};

template <class T>
std::vector<T> integer_boundaries(T held) {
    std::vector<int64_t> wide = {
        0, -1, 1, (int64_t(1) << 24) + 1, int64_t(INT32_MAX), int64_t(UINT32_MAX), -static_cast<int64_t>(held)};
    if constexpr (sizeof(T) == 8) {
        wide.insert(wide.end(), {int64_t(1) << 32, (int64_t(1) << 53) + 1, int64_t(1) << 62, INT64_MAX, INT64_MIN});
    }
    std::vector<T> values;
    for (int64_t v : wide) {
        const T value = static_cast<T>(v);
        if (value != held && std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
    }
    return values;
}

template <class T>
std::vector<T> real_boundaries(T held) {
    std::vector<T> wide = {T(0),  T(-1),      T(1),    T(16777217.0), T(2147483647.0), T(4294967295.0), T(std::nan("")),
                           -held, T(FLT_MAX), T(1e-40)};
    if constexpr (sizeof(T) == 8) wide.push_back(T(DBL_MAX));
    const auto same = [](T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    std::vector<T> values;
    for (T v : wide) {
        const bool seen = std::any_of(values.begin(), values.end(), [&](T w) { return same(v, w); });
        if (!seen && !same(v, held)) values.push_back(v);
    }
    return values;
}

template <class T>
std::vector<T> boundaries(T held) {
    if constexpr (std::is_same_v<T, bool>) {
        return {!held};
    } else if constexpr (std::is_floating_point_v<T>) {
        return real_boundaries(held);
    } else {
        return integer_boundaries(held);
    }
}

template <class T>
std::string shown(T value) {
    std::ostringstream out;
    out.precision(9);
    if constexpr (std::is_floating_point_v<T>) {
        out << double(value);
    } else if constexpr (std::is_unsigned_v<T>) {
        out << uint64_t(value);
    } else {
        out << int64_t(value);
    }
    return out.str();
}

template <class T>
std::vector<uint8_t> bytes_of(T value) {
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The cases of one value of type T held at `offset` of the base file.
template <class T>
void add_cases(const std::string& name, const std::vector<uint8_t>& base, size_t offset, std::vector<Case>& out) {
    T held;
    std::memcpy(&held, base.data() + offset, sizeof held);
    for (T value : boundaries(held)) out.push_back({name + " = " + shown(value), offset, bytes_of(value)});
}

// The cases of one number of the gguf_type `type`.
inline void add_number_cases(uint32_t type, const std::string& name, const std::vector<uint8_t>& base, size_t offset,
                             std::vector<Case>& out) {
    switch (type) {
        case GGUF_TYPE_UINT8: return add_cases<uint8_t>(name, base, offset, out);
        case GGUF_TYPE_INT8: return add_cases<int8_t>(name, base, offset, out);
        case GGUF_TYPE_UINT16: return add_cases<uint16_t>(name, base, offset, out);
        case GGUF_TYPE_INT16: return add_cases<int16_t>(name, base, offset, out);
        case GGUF_TYPE_UINT32: return add_cases<uint32_t>(name, base, offset, out);
        case GGUF_TYPE_INT32: return add_cases<int32_t>(name, base, offset, out);
        case GGUF_TYPE_UINT64: return add_cases<uint64_t>(name, base, offset, out);
        case GGUF_TYPE_INT64: return add_cases<int64_t>(name, base, offset, out);
        case GGUF_TYPE_FLOAT32: return add_cases<float>(name, base, offset, out);
        case GGUF_TYPE_FLOAT64: return add_cases<double>(name, base, offset, out);
        case GGUF_TYPE_BOOL: return add_cases<bool>(name, base, offset, out);
        default: return;  // strings take no boundary value
    }
}

// An integer held at `offset` of the base file, widened.
inline int64_t held_integer(uint32_t type, const std::vector<uint8_t>& base, size_t offset) {
    const auto read = [&](auto value) {
        std::memcpy(&value, base.data() + offset, sizeof value);
        return int64_t(value);
    };
    switch (type) {
        case GGUF_TYPE_UINT32: return read(uint32_t{});
        case GGUF_TYPE_INT32: return read(int32_t{});
        case GGUF_TYPE_UINT64: return read(uint64_t{});
        case GGUF_TYPE_INT64: return read(int64_t{});
        default: return -1;
    }
}

// The token ids the file names: every integer key ending in "_id", and the
// elements of integer arrays ending in "_tokens".
inline std::vector<int64_t> named_token_ids(const std::vector<uint8_t>& base, const auralis::GgufLayout& layout) {
    const auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    std::vector<int64_t> ids;
    for (const auralis::GgufKeyEntry& key : layout.keys) {
        if (key.type != GGUF_TYPE_ARRAY && ends_with(key.key, "_id")) {
            ids.push_back(held_integer(key.type, base, size_t(key.value_begin)));
        } else if (key.type == GGUF_TYPE_ARRAY && ends_with(key.key, "_tokens")) {
            const uint64_t size = auralis::gguf_scalar_size(key.element_type);
            for (uint64_t i = 0; size > 0 && i < key.count; ++i) {
                ids.push_back(held_integer(key.element_type, base, size_t(key.value_begin + i * size)));
            }
        }
    }
    return ids;
}

// The elements of an array that take the boundary values (see the top).
inline std::vector<uint64_t> swept_elements(const auralis::GgufKeyEntry& key, uint64_t tokens,
                                            const std::vector<int64_t>& named_ids) {
    std::vector<uint64_t> elements;
    if (tokens == 0 || key.count != tokens) {
        for (uint64_t i = 0; i < key.count; ++i) elements.push_back(i);
        return elements;
    }
    elements = {0, key.count - 1};
    for (int64_t id : named_ids) {
        if (id > 0 && uint64_t(id) < key.count) elements.push_back(uint64_t(id));
    }
    std::sort(elements.begin(), elements.end());
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
    return elements;
}

// Every case of a GGUF file, in key order; the alignment is the file's
// layout, not a value.
inline std::vector<Case> gguf_cases(const std::vector<uint8_t>& base, const auralis::GgufLayout& layout) {
    uint64_t tokens = 0;
    for (const auralis::GgufKeyEntry& key : layout.keys) {
        if (key.key == "tokenizer.ggml.tokens") tokens = key.count;
    }
    const std::vector<int64_t> named_ids = named_token_ids(base, layout);
    std::vector<Case> out;
    for (const auralis::GgufKeyEntry& key : layout.keys) {
        if (key.key == "general.alignment") continue;
        if (key.type != GGUF_TYPE_ARRAY) {
            add_number_cases(key.type, key.key, base, size_t(key.value_begin), out);
            continue;
        }
        const uint64_t size = auralis::gguf_scalar_size(key.element_type);
        if (size == 0) continue;  // strings take no boundary value
        for (uint64_t i : swept_elements(key, tokens, named_ids)) {
            const std::string name = key.key + "[" + std::to_string(i) + "]";
            add_number_cases(key.element_type, name, base, size_t(key.value_begin + i * size), out);
        }
    }
    return out;
}

// A named 32-bit field of a legacy header: its byte offset in the file.
struct HeaderField {
    std::string name;
    size_t offset = 0;
};

// Every case of a legacy file: each header field takes the boundary values.
inline std::vector<Case> header_cases(const std::vector<uint8_t>& base, const std::vector<HeaderField>& fields) {
    std::vector<Case> out;
    for (const HeaderField& field : fields) add_cases<int32_t>(field.name, base, field.offset, out);
    return out;
}

// The case of an unsigned 32-bit key set to `value`; none when the file has
// no such key.
inline std::vector<Case> u32_case(const auralis::GgufLayout& layout, const std::string& name, uint32_t value) {
    for (const auralis::GgufKeyEntry& key : layout.keys) {
        if (key.key == name && key.type == GGUF_TYPE_UINT32) {
            return {{name + " = " + std::to_string(value), size_t(key.value_begin), bytes_of(value)}};
        }
    }
    return {};
}

}  // namespace metadata_sweep
