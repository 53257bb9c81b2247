// Where the parts of a GGUF file lie: every metadata entry and every tensor
// description with the position of its fields, and where the data section
// starts. ggml's own reader keeps neither a tensor's dimension count as the
// file states it (it pads every tensor to four extents) nor the position of
// any field. The loader needs the first; the tools that change a file one
// field at a time (the fuzz target's mutator, the tests' file editor) need
// the second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace auralis {

// One metadata entry: its key, its value's type and where it lies.
struct GgufKeyEntry {
    std::string key;
    uint32_t type = 0;          // the value's gguf_type
    uint32_t element_type = 0;  // arrays: the elements' gguf_type
    uint64_t count = 1;         // arrays: the number of elements
    uint64_t begin = 0;         // first byte of the entry (its key's length)
    uint64_t value_begin = 0;   // first byte of the value; of an array, of its first element
    uint64_t end = 0;           // one past the entry's last byte
};

// One tensor description: its fields as the file states them.
struct GgufTensorEntry {
    std::string name;
    uint32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};  // ne[i] for i < n_dims as stored, 1 beyond
    uint32_t type = 0;             // ggml_type
    uint64_t offset = 0;           // within the data section
    uint64_t begin = 0;            // first byte of the description (its name's length)
    uint64_t dims_begin = 0;       // the n_dims field; the extents, type and offset follow it
    uint64_t end = 0;              // one past the offset field
};

struct GgufLayout {
    uint32_t version = 0;
    uint64_t alignment = 32;  // general.alignment, or ggml's default
    std::vector<GgufKeyEntry> keys;
    std::vector<GgufTensorEntry> tensors;
    uint64_t header_end = 0;  // one past the last tensor description
    uint64_t data_start = 0;  // header_end rounded up to the alignment
};

// The byte size of one value of a fixed-size gguf_type; 0 for strings,
// arrays and unknown types.
uint64_t gguf_scalar_size(uint32_t type);

// Reads the header of a GGUF file held in memory, or of the file at `path`.
// False, with *why saying where, when the header does not read to its end:
// a cut, a wrong magic or version, an unknown value type, a nested array,
// more than four dimensions, or an alignment that is not a power of two.
bool read_gguf_layout(const uint8_t* bytes, uint64_t size, GgufLayout* layout, std::string* why);
bool read_gguf_layout(const std::string& path, GgufLayout* layout, std::string* why);

}  // namespace auralis
