// The cases of the boundary sweep: a model file's bytes with one metadata
// value (or one legacy header field) overwritten in place by a boundary
// value of its type. The values: 0, -1, 1, 2^24+1, 2^31-1, 2^32-1 and the
// held value negated, converted to the type, and for reals also NaN,
// FLT_MAX and 1e-40; repeats and the held value itself are left out. An
// array's first element takes them; a string takes none.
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
    const int64_t wide[] = {
        0, -1, 1, (int64_t(1) << 24) + 1, int64_t(INT32_MAX), int64_t(UINT32_MAX), -static_cast<int64_t>(held)};
    std::vector<T> values;
    for (int64_t v : wide) {
        const T value = static_cast<T>(v);
        if (value != held && std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
    }
    return values;
}

template <class T>
std::vector<T> real_boundaries(T held) {
    const T wide[] = {T(0),  T(-1),      T(1),    T(16777217.0), T(2147483647.0), T(4294967295.0), T(std::nan("")),
                      -held, T(FLT_MAX), T(1e-40)};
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

// Every case of a GGUF file, in key order; the alignment is the file's
// layout, not a value.
inline std::vector<Case> gguf_cases(const std::vector<uint8_t>& base, const auralis::GgufLayout& layout) {
    std::vector<Case> out;
    for (const auralis::GgufKeyEntry& key : layout.keys) {
        if (key.key == "general.alignment") continue;
        if (key.type != GGUF_TYPE_ARRAY) {
            add_number_cases(key.type, key.key, base, size_t(key.value_begin), out);
        } else if (key.count > 0) {
            add_number_cases(key.element_type, key.key + "[0]", base, size_t(key.value_begin), out);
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
