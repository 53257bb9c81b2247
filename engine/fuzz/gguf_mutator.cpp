/*
 * Parses the input into an editable copy, changes one randomly picked metadata value or tensor
 * description in it, and copies the result back over the caller's bytes if it fits. The two mutate
 * functions pick an entry from the edit's layout, take replacement values from the helpers above
 * them and leave the rewriting to the edit. One generator, seeded by the caller, runs through all
 * the choices, so their order decides what a given seed produces.
 */
#include "gguf_mutator.h"

#include <gguf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_edit.h"

namespace {

using Random = std::minstd_rand;

template <typename T, size_t N>
T pick(Random& random, const T (&choices)[N]) {
    return choices[random() % N];
}

// An integer a loader may not expect, written in the value's own width (so
// -1 becomes the type's largest unsigned value).
uint64_t boundary_integer(Random& random, uint64_t current) {
    // Negation works on the unsigned pattern: 5 becomes 2^64 - 5, whose low four bytes read as -5.
    const uint64_t choices[] = {0,
                                1,
                                2,
                                ~uint64_t{0},
                                (uint64_t{1} << 24) + 1,
                                2147483647u,
                                4294967295u,
                                ~current + 1,
                                current + 1,
                                current * 1000};
    return pick(random, choices);
}

double boundary_real(Random& random, double current) {
    // As a 32-bit float 1e-40 is subnormal, since the smallest normal one is about 1.2e-38.
    const double choices[] = {NAN, -current, FLT_MAX, 1e-40, 0.0, INFINITY, current * 1000.0, -1.0};
    return pick(random, choices);
}

// One value of a fixed-size type at data[at], replaced by a boundary value.
std::vector<uint8_t> boundary_value(Random& random, uint32_t type, const uint8_t* at) {
    const uint64_t size = auralis::gguf_scalar_size(type);
    if (type == GGUF_TYPE_FLOAT32) {
        float value = 0;
        std::memcpy(&value, at, sizeof value);
        return fixture::gguf_scalar_bytes(static_cast<float>(boundary_real(random, value)));
    }
    if (type == GGUF_TYPE_FLOAT64) {
        double value = 0;
        std::memcpy(&value, at, sizeof value);
        return fixture::gguf_scalar_bytes(boundary_real(random, value));
    }
    uint64_t value = 0;
    // The upper bytes stay zero, so on a little-endian machine a one-byte -1 is read as 255;
    // adding 1 gives 256, and the cut below keeps its low byte, 0.
    std::memcpy(&value, at, size);
    const std::vector<uint8_t> bytes = fixture::gguf_scalar_bytes(boundary_integer(random, value));
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size));
}

std::vector<uint8_t> odd_string(Random& random, const std::string& current) {
    // 0xFF can't occur in UTF-8 at all, while 0xC3 opens a two-byte character that the space after
    // it fails to complete.
    const std::string choices[] = {"", "\xFF", "ok \xC3 cut", current + current, std::string(4096, 'a')};
    return fixture::gguf_string_bytes(pick(random, choices));
}

void mutate_key(fixture::GgufEdit& edit, Random& random) {
    // Needs at least one key, or the modulo divides by zero; the caller checks this.
    const size_t index = random() % edit.layout().keys.size();
    const auralis::GgufKeyEntry entry = edit.layout().keys[index];
    // Points into the edit's own buffer, so the replacement is built from it before the edit
    // changes those bytes.
    const uint8_t* value = edit.bytes().data() + entry.value_begin;
    const bool retype = random() % 8 == 0;
    if (retype) {
        if (entry.type == GGUF_TYPE_STRING) {
            edit.set_value(index, GGUF_TYPE_UINT32, fixture::gguf_scalar_bytes(uint32_t{7}));
        } else {
            edit.set_value(index, GGUF_TYPE_STRING, fixture::gguf_string_bytes("7"));
        }
    } else if (entry.type == GGUF_TYPE_STRING) {
        // A GGUF string is an eight-byte length followed by its characters, hence the 8 skipped
        // below.
        uint64_t length = 0;
        std::memcpy(&length, value, sizeof length);
        const std::string current(reinterpret_cast<const char*>(value) + 8, static_cast<size_t>(length));
        edit.set_value(index, GGUF_TYPE_STRING, odd_string(random, current));
    } else if (entry.type != GGUF_TYPE_ARRAY) {
        edit.splice(entry.value_begin, entry.end, boundary_value(random, entry.type, value));
    } else if (entry.element_type == GGUF_TYPE_STRING || entry.count == 0 || random() % 2 == 0) {
        // String arrays always end up here because their elements have no fixed width to index by,
        // and empty arrays because they have no element to pick.
        const uint64_t keep[] = {0, 1, 2};
        // The minimum keeps the array from growing: with one element and a pick of 2, the count
        // stays 1.
        edit.truncate_array(index, std::min(pick(random, keep), entry.count));
    } else {
        const uint64_t size = auralis::gguf_scalar_size(entry.element_type);
        // Element 3 of an array of four-byte values starts 12 bytes after the first.
        const uint64_t at = entry.value_begin + size * (random() % entry.count);
        edit.splice(at, at + size, boundary_value(random, entry.element_type, edit.bytes().data() + at));
    }
}

void mutate_tensor(fixture::GgufEdit& edit, Random& random) {
    const size_t index = random() % edit.layout().tensors.size();
    const auralis::GgufTensorEntry entry = edit.layout().tensors[index];
    std::vector<int64_t> extents(entry.ne, entry.ne + entry.n_dims);
    switch (random() % 4) {
        case 0: edit.set_tensor_type(index, static_cast<uint32_t>(random() % GGML_TYPE_COUNT)); break;
        case 1:
            // A tensor without dimensions gets one, so that there is an extent to replace.
            if (extents.empty()) extents.push_back(1);
            extents[random() % extents.size()] =
                static_cast<int64_t>(boundary_integer(random, static_cast<uint64_t>(extents[0])));
            edit.set_tensor_extents(index, extents);
            break;
        case 2:
            if (extents.size() < 4 && random() % 2 == 0) {
                // A trailing extent of 1 changes the dimension count but not the number of
                // elements.
                extents.push_back(1);
            } else {
                // Keeps between none and all of the extents, so three dimensions become 0, 1, 2 or
                // 3.
                extents.resize(random() % (extents.size() + 1));
            }
            edit.set_tensor_extents(index, extents);
            break;
        // An offset of 32 can become 33, which is no longer aligned, or 32000.
        default: edit.set_tensor_offset(index, boundary_integer(random, entry.offset)); break;
    }
}

}  // namespace

size_t mutate_gguf_structure(uint8_t* data, size_t size, size_t max_size, uint32_t seed) {
    Random random(seed);
    try {
        fixture::GgufEdit edit(std::vector<uint8_t>(data, data + size));
        const auralis::GgufLayout& layout = edit.layout();
        if (layout.keys.empty() && layout.tensors.empty()) return 0;
        // The coin is tossed only when both kinds exist; otherwise the kind that is present is
        // taken, so neither function meets an empty list.
        if (layout.tensors.empty() || (!layout.keys.empty() && random() % 2 == 0)) {
            mutate_key(edit, random);
        } else {
            mutate_tensor(edit, random);
        }
        // An edit can lengthen the file, for instance with the 4096-character string, so the size
        // is checked before the caller's buffer is touched.
        if (edit.bytes().size() > max_size) return 0;
        std::memcpy(data, edit.bytes().data(), edit.bytes().size());
        return edit.bytes().size();
    } catch (const std::exception&) {
        // The caller's bytes are still unchanged here, so the fuzzer can fall back on its own
        // mutation.
        return 0;
    }
}
