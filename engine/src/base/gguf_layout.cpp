/*
 * Walks a GGUF header from front to back and records where each metadata entry and tensor
 * description lies, passing over most values instead of keeping them. Both public readers wrap
 * their input in a Source, over memory or a file, and share read_layout. Entries vary in length,
 * so each one's start is known only after the one before it has been read, and the first failure
 * ends the walk. Source checks lengths against the bytes left, which bounds whatever the file
 * claims. The tensor data itself is not read.
 */
#include "base/gguf_layout.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace auralis {

namespace {

constexpr uint32_t kTypeString = 8;
constexpr uint32_t kTypeArray = 9;
constexpr uint32_t kTypeUint32 = 4;
constexpr uint32_t kMaxDims = 4;

// Sequential reads that never pass the end of the bytes.
class Source {
public:
    explicit Source(uint64_t size) : size_(size) {}
    virtual ~Source() = default;

    uint64_t position() const { return position_; }
    uint64_t remaining() const { return size_ - position_; }

    // position_ moves only after a successful fetch, so it stays at or below size_ and remaining()
    // cannot wrap. fetch therefore still sees the start of the run in position(). After a failure
    // a file's stream may have moved while position_ has not, so reading must stop there.
    bool read(void* out, uint64_t n) {
        if (n > remaining() || !fetch(out, n)) return false;
        position_ += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > remaining() || !pass(n)) return false;
        position_ += n;
        return true;
    }
    template <typename T>
    bool value(T& out) {
        // The bytes are copied as they lie, so the host's byte order must match the file's.
        return read(&out, sizeof out);
    }
    bool text(std::string& out) {
        uint64_t length = 0;
        // Checking the length before the string is sized keeps a corrupt one from asking for a
        // huge allocation.
        if (!value(length) || length > remaining()) return false;
        out.assign(static_cast<size_t>(length), '\0');
        return read(out.data(), length);
    }
    bool skip_text() {
        uint64_t length = 0;
        return value(length) && skip(length);
    }

private:
    virtual bool fetch(void* out, uint64_t n) = 0;
    virtual bool pass(uint64_t n) = 0;

    uint64_t size_;
    uint64_t position_ = 0;
};

class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* bytes, uint64_t size) : Source(size), bytes_(bytes) {}

private:
    bool fetch(void* out, uint64_t n) override {
        std::memcpy(out, bytes_ + position(), static_cast<size_t>(n));
        return true;
    }
    // Nothing to move: fetch addresses the bytes through position(), which skip advances.
    bool pass(uint64_t) override { return true; }

    const uint8_t* bytes_;
};

class FileSource final : public Source {
public:
    FileSource(FILE* file, uint64_t size) : Source(size), file_(file) {}

private:
    bool fetch(void* out, uint64_t n) override { return std::fread(out, 1, static_cast<size_t>(n), file_) == n; }
    // Short runs (a token's text) are read through, which keeps to the
    // stream's buffer; longer ones are sought over.
    bool pass(uint64_t n) override {
        if (n <= sizeof scratch_) return std::fread(scratch_, 1, static_cast<size_t>(n), file_) == n;
        // Seeking past the end of a file succeeds, so a cut is caught by the remaining() test in
        // skip, not here.
        return ::fseeko(file_, static_cast<off_t>(n), SEEK_CUR) == 0;
    }

    FILE* file_;
    char scratch_[256];
};

bool fail(std::string* why, const char* what, uint64_t at) {
    if (why != nullptr) *why = std::string(what) + " at byte " + std::to_string(at);
    return false;
}

// A scalar or string value of `type`, passed over; a scalar of up to eight
// bytes is left in *scalar.
bool pass_value(Source& in, uint32_t type, uint64_t* scalar) {
    if (type == kTypeString) return in.skip_text();
    const uint64_t size = gguf_scalar_size(type);
    *scalar = 0;
    // The value lands in the low bytes of *scalar on a little-endian host, and the zeroing above
    // clears the rest. A size of 0 marks an unknown type and fails.
    return size > 0 && in.read(scalar, size);
}

bool pass_array(Source& in, const GgufKeyEntry& entry) {
    if (entry.element_type == kTypeString) {
        // A false count cannot run long: each string takes at least the eight bytes of its length,
        // so the loop fails once the bytes run out.
        for (uint64_t i = 0; i < entry.count; ++i) {
            if (!in.skip_text()) return false;
        }
        return true;
    }
    const uint64_t size = gguf_scalar_size(entry.element_type);
    // Dividing avoids an overflow in the product: 2^61 elements of eight bytes would wrap to 0 and
    // seem to fit. Nested arrays fail here because their scalar size is 0.
    return size > 0 && entry.count <= in.remaining() / size && in.skip(entry.count * size);
}

// One metadata entry; general.alignment, when an unsigned 32-bit value, sets
// the layout's alignment.
bool read_key(Source& in, GgufKeyEntry& entry, GgufLayout& layout, std::string* why) {
    // Errors name this byte, the start of the entry, and not the exact byte where reading stopped.
    entry.begin = in.position();
    if (!in.text(entry.key) || !in.value(entry.type)) return fail(why, "metadata entry cut short", entry.begin);
    if (entry.type == kTypeArray) {
        if (!in.value(entry.element_type) || !in.value(entry.count)) return fail(why, "array cut short", entry.begin);
        entry.value_begin = in.position();
        if (!pass_array(in, entry)) return fail(why, "array cut short or of no known element type", entry.begin);
    } else {
        entry.value_begin = in.position();
        uint64_t scalar = 0;
        if (!pass_value(in, entry.type, &scalar)) {
            return fail(why, "metadata value cut short or of no known type", entry.begin);
        }
        // If the key occurs more than once, the last value holds. It is tested only after all
        // entries are read.
        if (entry.key == "general.alignment" && entry.type == kTypeUint32) layout.alignment = scalar;
    }
    entry.end = in.position();
    return true;
}

bool read_tensor(Source& in, GgufTensorEntry& entry, std::string* why) {
    entry.begin = in.position();
    if (!in.text(entry.name)) return fail(why, "tensor name cut short", entry.begin);
    entry.dims_begin = in.position();
    if (!in.value(entry.n_dims)) return fail(why, "tensor description cut short", entry.begin);
    // This must come before the loop, since ne has room for four extents.
    if (entry.n_dims > kMaxDims) return fail(why, "tensor with more than four dimensions", entry.begin);
    for (uint32_t i = 0; i < entry.n_dims; ++i) {
        if (!in.value(entry.ne[i])) return fail(why, "tensor extents cut short", entry.begin);
    }
    if (!in.value(entry.type) || !in.value(entry.offset)) return fail(why, "tensor description cut short", entry.begin);
    entry.end = in.position();
    return true;
}

bool read_layout(Source& in, GgufLayout* layout, std::string* why) {
    *layout = GgufLayout{};
    char magic[4];
    uint64_t n_tensors = 0, n_keys = 0;
    if (!in.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return fail(why, "no GGUF magic", 0);
    // Version 1 stored its counts and lengths in 32 bits, while this reader takes 64-bit ones.
    if (!in.value(layout->version) || layout->version < 2) return fail(why, "unknown GGUF version", 4);
    if (!in.value(n_tensors) || !in.value(n_keys)) return fail(why, "header cut short", 8);
    for (uint64_t i = 0; i < n_keys; ++i) {
        // The lists grow entry by entry instead of being sized from the header's counts, so a
        // false count costs no memory. After a failure the last entry may be half filled.
        GgufKeyEntry& entry = layout->keys.emplace_back();
        if (!read_key(in, entry, *layout, why)) return false;
    }
    for (uint64_t i = 0; i < n_tensors; ++i) {
        GgufTensorEntry& entry = layout->tensors.emplace_back();
        if (!read_tensor(in, entry, why)) return false;
    }
    layout->header_end = in.position();
    const uint64_t a = layout->alignment;
    if (a == 0 || (a & (a - 1)) != 0) return fail(why, "alignment not a power of two", 0);
    // With an alignment of 32, a header_end of 100 gives 131 / 32 * 32 = 128, and a header_end of
    // 128 stays at 128. The test above keeps the divisor from being zero.
    layout->data_start = (layout->header_end + a - 1) / a * a;
    return true;
}

}  // namespace

uint64_t gguf_scalar_size(uint32_t type) {
    // The zeros at kTypeString and kTypeArray mark values without a fixed size; types past the
    // table's end give 0 as well.
    static constexpr uint64_t kSizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    return type < std::size(kSizes) ? kSizes[type] : 0;
}

bool read_gguf_layout(const uint8_t* bytes, uint64_t size, GgufLayout* layout, std::string* why) {
    MemorySource in(bytes, size);
    return read_layout(in, layout, why);
}

bool read_gguf_layout(const std::string& path, GgufLayout* layout, std::string* why) {
    // The file closes on every return path; the deleter is not called when fopen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    struct stat info {};
    if (!file || ::fstat(::fileno(file.get()), &info) != 0 || info.st_size < 0) {
        if (why != nullptr) *why = "the file does not open";
        return false;
    }
    FileSource in(file.get(), static_cast<uint64_t>(info.st_size));
    return read_layout(in, layout, why);
}

}  // namespace auralis
