/*
 * Loads the legacy format in two passes over one Reader. The first checks the header and walks the
 * records, noting in a RowData per table row where the data lies and skipping the data itself. The
 * second creates tensors under the names the GGUF path uses, binds and places them with the shared
 * model functions, and seeks back to fill each one as F32. A row's index in
 * silero_legacy_tensor_map ties together the name, the expected shape and the RowData entry.
 */
#include "arch/silero_vad/silero_vad_legacy.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad_model.h"
#include "base/log.h"
#include "runtime/model_defaults.h"

namespace auralis::silero_vad {

// Dimensions run fastest-varying first, as in ggml: {3, 129, 128} is kernel, input channels,
// output channels. head.bias has no dimensions, so its element count is the empty product, 1.
// Records may come in any order in the file, since they are matched by name.
const LegacyTensor silero_legacy_tensor_map[kLegacyTensorCount] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

namespace {

constexpr uint32_t kMagic = 0x67676D6C;
constexpr char kTag[] = "silero-16k";
// Also the length of LegacyTensor::dims and of the local array in read_record, so these have to
// grow together.
constexpr uint32_t kMaxDims = 3;
// Caps the string read_record allocates before it has seen any of the name.
constexpr uint32_t kMaxNameLength = 128;
// Frame, context, layer count, (in, out, kernel) of each layer, LSTM input
// and width, head input and output.
constexpr uint32_t kHeader[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

struct Release {
    uint32_t major, minor, patch;
    const char* version;
    const char* variant;
};
constexpr Release kReleases[] = {
    {5, 1, 2, "5.1.2", "silero-vad-v5.1.2"},
    {6, 2, 0, "6.2.0", "silero-vad-v6.2.0"},
};

// Where a row's data lies in the file.
struct RowData {
    // Set by the first record for the row: a second one is refused as a duplicate, and a row still
    // false at the end means a missing tensor.
    bool seen = false;
    uint32_t ftype = 0;  // 0 F32, 1 F16
    // Counted from the start of the file, as Reader::seek expects.
    uint64_t offset = 0;
    uint64_t count = 0;
};

// Reads little-endian values, never past the end of the file.
class Reader {
public:
    // The path's bytes are its UTF-8 name, which is the file name here.
    explicit Reader(const char* path) : in_(path, std::ios::binary) {
        // On failure open_ stays false and size_ stays 0, so any read of a byte or more fails too.
        if (!in_) return;
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        in_.seekg(0);
        if (end >= 0) size_ = uint64_t(end);
        open_ = in_.good();
    }
    bool open() const { return open_; }
    // Cannot wrap below zero: position_ moves forward by at most remaining(), and seek refuses a
    // target beyond size_.
    uint64_t remaining() const { return size_ - position_; }
    uint64_t position() const { return position_; }

    bool bytes(void* out, uint64_t n) {
        // Comparing n with what remains, instead of adding it to position_, avoids overflow for a
        // huge n. A failed read leaves position_ unchanged.
        if (n > remaining() || !in_.read(static_cast<char*>(out), std::streamsize(n))) return false;
        position_ += n;
        return true;
    }
    std::optional<uint32_t> u32() {
        unsigned char b[4];
        if (!bytes(b, 4)) return std::nullopt;
        // Shifting bytes together gives the same value on any host byte order: 00 02 00 00 reads
        // as 512.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    bool skip(uint64_t n) {
        // A file stream may seek past its end without an error, so the bound has to be checked
        // here.
        if (n > remaining() || !in_.seekg(std::streamoff(n), std::ios::cur)) return false;
        position_ += n;
        return true;
    }
    bool seek(uint64_t at) {
        if (at > size_ || !in_.seekg(std::streamoff(at))) return false;
        position_ = at;
        return true;
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool open_ = false;
};

const Release* read_header(Reader& r) {
    // sizeof kTag counts the terminating zero, which the file does not store: the tag is 10 bytes,
    // and the length field before it must say 10.
    char tag[sizeof kTag - 1];
    // An empty optional compares unequal to any number, so a short read fails like a wrong value.
    // The || chain also fixes the order of the reads.
    if (r.u32() != kMagic || r.u32() != sizeof tag || !r.bytes(tag, sizeof tag) ||
        std::memcmp(tag, kTag, sizeof tag) != 0) {
        return nullptr;
    }
    // Declarators in one declaration are evaluated left to right, so the three reads follow the
    // file order.
    const auto major = r.u32(), minor = r.u32(), patch = r.u32();
    if (!major || !minor || !patch) return nullptr;
    for (const Release& release : kReleases) {
        if (release.major == *major && release.minor == *minor && release.patch == *patch) {
            // Consumes the 19 fixed values, 76 bytes, and leaves the reader at the first tensor
            // record.
            for (uint32_t expected : kHeader) {
                if (r.u32() != expected) return nullptr;
            }
            return &release;
        }
    }
    return nullptr;
}

int find_row(const std::string& name) {
    for (int i = 0; i < kLegacyTensorCount; ++i) {
        if (name == silero_legacy_tensor_map[i].legacy_name) return i;
    }
    return -1;
}

// One record's header, checked against its row; the data is skipped.
bool read_record(Reader& r, RowData rows[kLegacyTensorCount]) {
    // A record holds the dimension count, name length and type, then the dimensions, the name and
    // the data.
    const auto n_dims = r.u32(), name_length = r.u32(), ftype = r.u32();
    // These limits come before any use: n_dims bounds the writes into dims, and name_length the
    // allocation.
    if (!n_dims || !name_length || !ftype || *n_dims > kMaxDims || *name_length < 1 || *name_length > kMaxNameLength ||
        *ftype > 1) {
        return false;
    }
    uint32_t dims[kMaxDims] = {};
    for (uint32_t i = 0; i < *n_dims; ++i) {
        const auto dim = r.u32();
        if (!dim) return false;
        dims[i] = *dim;
    }
    std::string name(*name_length, '\0');
    if (!r.bytes(name.data(), *name_length)) return false;
    const int row = find_row(name);
    if (row < 0 || rows[row].seen || silero_legacy_tensor_map[row].n_dims != *n_dims) return false;
    uint64_t count = 1;
    for (uint32_t i = 0; i < *n_dims; ++i) {
        // Once each dimension equals its table entry, the product is bounded by the table and
        // cannot overflow. The first encoder kernel gives 3 * 129 * 128 = 49536 values, 99072
        // bytes as F16.
        if (int64_t(dims[i]) != silero_legacy_tensor_map[row].dims[i]) return false;
        count *= dims[i];
    }
    const uint64_t bytes = count * (*ftype == 0 ? 4 : 2);
    rows[row] = {.seen = true, .ftype = *ftype, .offset = r.position(), .count = count};
    // The skip fails when the data would run past the end of the file, so read_values later sizes
    // its buffers from a count the file can hold.
    return r.skip(bytes);
}

bool read_directory(Reader& r, RowData rows[kLegacyTensorCount]) {
    // The format has no record count, so records must end exactly at the end of the file. Trailing
    // bytes are parsed as another record, and once every row is seen even a well-formed one is
    // refused.
    while (r.remaining() > 0) {
        if (!read_record(r, rows)) return false;
    }
    for (int i = 0; i < kLegacyTensorCount; ++i) {
        if (!rows[i].seen) return false;
    }
    return true;
}

// The row's values as finite F32; false for a short read or a value with
// every exponent bit set.
bool read_values(Reader& r, const RowData& row, std::vector<float>& values) {
    values.resize(row.count);
    if (!r.seek(row.offset)) return false;
    if (row.ftype == 0) {
        std::vector<unsigned char> raw(row.count * 4);
        if (!r.bytes(raw.data(), raw.size())) return false;
        for (size_t i = 0; i < row.count; ++i) {
            const uint32_t bits = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 |
                                  uint32_t(raw[4 * i + 2]) << 16 | uint32_t(raw[4 * i + 3]) << 24;
            values[i] = std::bit_cast<float>(bits);
        }
    } else {
        std::vector<unsigned char> raw(row.count * 2);
        if (!r.bytes(raw.data(), raw.size())) return false;
        for (size_t i = 0; i < row.count; ++i) {
            // The shifted bytes are promoted to int, hence the cast back to the 16 bits bit_cast
            // needs.
            const auto bits = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
            values[i] = ggml_fp16_to_fp32(std::bit_cast<ggml_fp16_t>(bits));
        }
    }
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The model tensors: each row's dimensions padded with 1s to three, the
// basis [256, 1, 258] laid as [256, 258, 1] (the data order is the same).
bool declare_tensors(ggml_context* ctx) {
    for (const LegacyTensor& row : silero_legacy_tensor_map) {
        int64_t ne[3] = {1, 1, 1};
        for (uint32_t i = 0; i < row.n_dims; ++i) ne[i] = row.dims[i];
        // Gives {256, 258, 1}, the n_fft by 2 * n_bins shape silero_vad_weights binds, with 2 *
        // 129 = 258.
        if (std::strcmp(row.name, "frontend.stft_basis") == 0) ne[1] = row.dims[2], ne[2] = 1;
        // F32 even for an F16 record, because read_values widens the data before it is uploaded.
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, 3, ne);
        if (t == nullptr) return false;
        ggml_set_name(t, row.name);
    }
    return true;
}

auralis_status invalid_file() {
    engine_log(kLogError, "%s: invalid or unsupported Silero .bin", kArchName);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status load_tensors(Model& model, Reader& r, const RowData rows[kLegacyTensorCount],
                            const auralis_model_params* params) {
    // The last field is no_alloc: the context has room for fifteen tensor headers and no data,
    // which the placement step allocates.
    ggml_init_params init{kLegacyTensorCount * ggml_tensor_overhead(), nullptr, true};
    model.weight_ctx = ggml_init(init);
    if (model.weight_ctx == nullptr || !declare_tensors(model.weight_ctx)) return AURALIS_STATUS_OUT_OF_MEMORY;
    if (auto s = silero_vad_weights(model.weight_ctx, &model.hparams, &model.weights); s) return s;
    // The null file and GGUF context select plain allocation; the loop below then supplies the
    // data.
    if (auto s = silero_vad_place_weights(&model, params, nullptr, nullptr); s) return s;
    std::vector<float> values;
    for (int i = 0; i < kLegacyTensorCount; ++i) {
        if (!read_values(r, rows[i], values)) return invalid_file();
        ggml_tensor* t = ggml_get_tensor(model.weight_ctx, silero_legacy_tensor_map[i].name);
        // values holds exactly ggml_nbytes(t) bytes, since the record's count and the tensor's
        // shape come from the same table row.
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    // Has to follow the uploads, as it reads the tensors back to compute from them.
    return silero_vad_derived_weights(&model);
}

}  // namespace

auralis_status silero_vad_load_legacy(const char* path, const auralis_model_params* params, auralis_model** out) {
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t start = ggml_time_us();
    if (path == nullptr) return invalid_file();
    Reader reader(path);
    if (!reader.open()) return invalid_file();
    const Release* release = read_header(reader);
    RowData rows[kLegacyTensorCount] = {};
    // The layout is settled before any model memory is allocated; the values are checked for
    // finiteness later, as they are read.
    if (release == nullptr || !read_directory(reader, rows)) return invalid_file();

    auto model = std::make_unique<Model>();
    model->ops = &silero_vad_ops;
    model_caps_defaults(model.get());
    model->variant = release->variant;
    model->metadata = {
        {"general.architecture", kArchName}, {"general.version", release->version}, {"stt.variant", release->variant}};
    model->hparams = shipped_hparams();
    // On an early return the unique_ptr destroys the partly built model, whose destructor frees
    // what it acquired, and *out stays null.
    if (auto s = load_tensors(*model, reader, rows, params); s) return s;
    finish_load(model.get(), start);
    *out = model.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::silero_vad
