// The first reading of a legacy file: header, filterbank, vocabulary and the
// tensor records, every field checked before anything is sized from it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "arch/whisper/whisper_bin.h"
#include "base/log.h"

namespace auralis::whisper {

namespace {

constexpr const char* kReadTag = "whisper-bin";
// The field is compared after a little-endian read, so an accepted file begins with the bytes 6c
// 6d 67 67.
constexpr uint32_t kMagic = 0x67676d6c;
// The only filter width accepted. read_filters compares the file's value with it and then sizes
// the buffer from this constant.
constexpr int32_t kFilterBins = 201;
// Caps what one length field can make read_vocab allocate: 1024 passes, 1025 is refused.
constexpr uint32_t kLongestToken = 1024;
constexpr int32_t kLongestName = 256;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Little-endian reads of whole fields; a field cut short reads as false.
class FieldReader {
public:
    // The stream is borrowed. FilePtr in read_whisper_bin closes it, so a reader must not outlive
    // that handle.
    explicit FieldReader(FILE* file) : file_(file) {}

    // A length of zero succeeds without touching the stream, which lets an empty vocabulary token
    // through.
    bool bytes(void* out, size_t n) { return n == 0 || std::fread(out, 1, n, file_) == n; }
    bool i32(int32_t& out) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more
        // shifted by 24 would not fit a signed int. The bytes 99 ca 00 00 give 0xca99, which is
        // 51865, on a host of either byte order.
        out = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        return true;
    }
    bool u32(uint32_t& out) {
        int32_t v = 0;
        if (!i32(v)) return false;
        // The bits are kept and only reread as unsigned, so a length field of ff ff ff ff becomes
        // 4294967295 and fails an upper bound instead of passing as -1.
        out = static_cast<uint32_t>(v);
        return true;
    }
    // The bytes actually read of a 4-byte field: 0 at a clean end.
    size_t try_i32(int32_t& out) {
        unsigned char b[4];
        const size_t got = std::fread(b, 1, 4, file_);
        // `out` is written only when all four bytes arrived. The count lets read_tensor_list tell
        // a clean end (0) from a field cut short (1 to 3).
        if (got == 4)
            out = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                       uint32_t(b[3]) << 24);
        return got;
    }
    int64_t position() const { return static_cast<int64_t>(ftello(file_)); }
    bool skip(int64_t n) { return fseeko(file_, static_cast<off_t>(n), SEEK_CUR) == 0; }

private:
    FILE* file_;
};

// The shared status for a file that can't be read or is malformed. It logs nothing itself, so each
// caller writes its own line first.
auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

// Bounds the numbers that later sizes and derived values rest on. In heads_fit the sign tests come
// before the remainder, so zero heads never divides; a state of 384 passes with 6 heads and fails
// with 5, which leaves 4 over. Only the last three digits of a positive ftype count, so 2007 is
// judged as 7.
bool known_geometry(const WhisperBinFile& f) {
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    const auto heads_fit = [](int32_t state, int32_t heads) { return state > 0 && heads > 0 && state % heads == 0; };
    // Cross-attention reads encoder states with the decoder's width.
    return in(f.n_audio_layer, 1, 64) && in(f.n_text_layer, 1, 64) && (f.n_mels == 80 || f.n_mels == 128) &&
           in(f.n_vocab, 51864, 51866) && heads_fit(f.n_audio_state, f.n_audio_head) &&
           heads_fit(f.n_text_state, f.n_text_head) && f.n_audio_state == f.n_text_state &&
           in(f.n_audio_ctx, 1, 4096) && in(f.n_text_ctx, 1, 4096) && in(f.ftype % 1000, 0, 30);
}

auralis_status read_header(FieldReader& in, WhisperBinFile& f) {
    uint32_t magic = 0;
    if (!in.u32(magic)) {
        engine_log(kLogError, "%s: short read on magic", kReadTag);
        return refuse();
    }
    if (magic != kMagic) {
        engine_log(kLogError, "%s: bad magic 0x%08x (expected 0x%08x for a legacy Whisper .bin)", kReadTag, magic,
                   kMagic);
        return refuse();
    }
    // The pointers stand in the order the fields have in the file. Moving one would put values
    // into the wrong members without any read failing.
    int32_t* fields[] = {&f.n_vocab,       &f.n_audio_ctx, &f.n_audio_state, &f.n_audio_head,
                         &f.n_audio_layer, &f.n_text_ctx,  &f.n_text_state,  &f.n_text_head,
                         &f.n_text_layer,  &f.n_mels,      &f.ftype};
    for (int32_t* field : fields) {
        if (!in.i32(*field)) {
            engine_log(kLogError, "%s: short read on hparams", kReadTag);
            return refuse();
        }
    }
    // This must come before the filterbank and vocabulary, which take their limits from n_mels and
    // n_vocab. It gives a different status from a damaged file.
    if (!known_geometry(f)) {
        engine_log(kLogError,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                   "n_vocab=%d) \xE2\x80\x94 refusing to load as Whisper",
                   kReadTag, f.n_audio_layer, f.n_text_layer, f.n_mels, f.n_vocab);
        return AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    // With n_vocab already held to 51864..51866, the three cases are: 51864 gives not multilingual
    // and 99 languages, 51865 gives multilingual and 99, and 51866 gives multilingual and 100.
    f.multilingual = f.n_vocab >= 51865;
    f.n_languages = f.n_vocab - 51765 - (f.multilingual ? 1 : 0);
    return AURALIS_STATUS_OK;
}

auralis_status read_filters(FieldReader& in, WhisperBinFile& f) {
    if (!in.i32(f.filter_n_mel) || !in.i32(f.filter_n_fft)) {
        engine_log(kLogError, "%s: short read on mel filter dims", kReadTag);
        return refuse();
    }
    // Since n_mels is 80 or 128 by now, this equality also bounds the buffer allocated below.
    if (f.filter_n_mel != f.n_mels) {
        engine_log(kLogError, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kReadTag, f.filter_n_mel,
                   f.n_mels);
        return refuse();
    }
    // The comparison with kFilterBins would refuse these values too; testing them first gives zero
    // and negative widths their own message.
    if (f.filter_n_fft < 1) {
        engine_log(kLogError, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kReadTag, f.filter_n_mel,
                   f.filter_n_fft);
        return refuse();
    }
    if (f.filter_n_fft != kFilterBins) {
        engine_log(kLogError,
                   "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); "
                   "refusing to load",
                   kReadTag, f.filter_n_fft);
        return refuse();
    }
    // 80 mels make 80 * 201 = 16080 floats, or 64320 bytes; 128 mels make 25728 floats.
    const size_t count = size_t(f.filter_n_mel) * size_t(kFilterBins);
    f.filters.resize(count);
    if (!in.bytes(f.filters.data(), count * sizeof(float))) {
        engine_log(kLogError, "%s: short read on mel filterbank (%zu floats)", kReadTag, count);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_vocab(FieldReader& in, WhisperBinFile& f) {
    int32_t count = 0;
    if (!in.i32(count)) {
        engine_log(kLogError, "%s: short read on vocab count", kReadTag);
        return refuse();
    }
    // The list may be shorter than n_vocab or exceed it by up to 64 entries: with n_vocab 51865, a
    // count of 51929 passes and 51930 does not. This also limits the reserve that follows.
    if (count < 1 || count > f.n_vocab + 64) {
        engine_log(kLogError, "%s: implausible vocab count %d (hparams n_vocab=%d)", kReadTag, count, f.n_vocab);
        return refuse();
    }
    f.vocab.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!in.u32(length)) {
            engine_log(kLogError, "%s: short read on vocab token %d length", kReadTag, i);
            return refuse();
        }
        if (length > kLongestToken) {
            engine_log(kLogError, "%s: vocab token %d claims absurd length %u", kReadTag, i, length);
            return refuse();
        }
        // The string is made at its full length and filled in place. Its size comes from the
        // length field, so zero bytes inside a token are kept, and the index in `vocab` is the
        // token's position in the file.
        std::string& token = f.vocab.emplace_back(length, '\0');
        if (!in.bytes(token.data(), length)) {
            engine_log(kLogError, "%s: short read on vocab token %d body", kReadTag, i);
            return refuse();
        }
    }
    return AURALIS_STATUS_OK;
}

// The ids are later cast to ggml_type, so this list has to be passed before payload_bytes asks
// ggml for a block size. The gaps are deliberate cases too: 4, 5 and 9, for instance, are refused.
bool accepted_type(int32_t type) {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 30: return true;
        default: return false;
    }
}

// The payload size of a record; 0 when the extents do not fill whole
// blocks or their product does not fit 64 bits.
int64_t payload_bytes(const WhisperBinTensor& t) {
    const auto type = static_cast<ggml_type>(t.type);
    const int64_t block = ggml_blck_size(type);
    int64_t elements = 1;
    // All the extents enter the product, including those past n_dims that the record did not set;
    // these have to be 1 to leave it unchanged.
    for (int64_t extent : t.ne) {
        if (__builtin_mul_overflow(elements, extent, &elements)) return 0;
    }
    // The block size is tested before it is used as a divisor. With blocks of 32 elements, 100
    // elements leave 4 over and give 0.
    if (block <= 0 || elements % block != 0) return 0;
    int64_t bytes = 0;
    // F16 has blocks of one element and two bytes, so extents 3, 80 and 384 make 92160 elements
    // and 184320 bytes.
    if (__builtin_mul_overflow(elements / block, static_cast<int64_t>(ggml_type_size(type)), &bytes)) return 0;
    return bytes;
}

// One record after its n_dims field; `size` is the file's length.
auralis_status read_tensor_record(FieldReader& in, int32_t n_dims, size_t read_so_far, int64_t size,
                                  WhisperBinTensor& t) {
    // Both fields are read before n_dims is judged, so a header cut short is reported as
    // truncated, not as out of range.
    int32_t name_len = 0;
    if (!in.i32(name_len) || !in.i32(t.type)) {
        engine_log(kLogError, "%s: truncated tensor header (after %zu tensors)", kReadTag, read_so_far);
        return refuse();
    }
    // This bounds the writes to t.ne in the loop below.
    if (n_dims < 1 || n_dims > 4) {
        engine_log(kLogError, "%s: tensor n_dims=%d out of range", kReadTag, n_dims);
        return refuse();
    }
    if (name_len < 1 || name_len > kLongestName) {
        engine_log(kLogError, "%s: tensor name_len=%d out of range", kReadTag, name_len);
        return refuse();
    }
    if (!accepted_type(t.type)) {
        engine_log(kLogError, "%s: unknown ttype %d", kReadTag, t.type);
        return refuse();
    }
    t.n_dims = n_dims;
    for (int32_t d = 0; d < n_dims; ++d) {
        int32_t extent = 0;
        if (!in.i32(extent)) {
            engine_log(kLogError, "%s: truncated tensor dims", kReadTag);
            return refuse();
        }
        // With every extent at least 1, a zero from payload_bytes can only mean a failed size
        // calculation, not an empty tensor.
        if (extent < 1) {
            engine_log(kLogError, "%s: tensor dim ne[%d]=%d non-positive", kReadTag, d, extent);
            return refuse();
        }
        t.ne[d] = extent;
    }
    t.name.assign(size_t(name_len), '\0');
    if (!in.bytes(t.name.data(), size_t(name_len))) {
        engine_log(kLogError, "%s: truncated tensor name", kReadTag);
        return refuse();
    }
    t.nbytes = payload_bytes(t);
    if (t.nbytes == 0) {
        engine_log(kLogError,
                   "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                   kReadTag, t.name.c_str(), ggml_type_name(static_cast<ggml_type>(t.type)), (long long)t.ne[0],
                   (long long)t.ne[1], (long long)t.ne[2], (long long)t.ne[3]);
        return refuse();
    }
    // Taken right after the name, so it marks the first payload byte; the payload is skipped, not
    // loaded. The size test subtracts instead of adding offset and nbytes, which could overflow.
    // In a file of 1000 bytes with offset 900, a payload of 100 fits and 101 is refused.
    t.offset = in.position();
    // A seek past the end succeeds on Linux, so the end is checked first.
    if (t.offset < 0 || t.nbytes > size - t.offset || !in.skip(t.nbytes)) {
        engine_log(kLogError,
                   "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) \xE2\x80\x94 file is "
                   "truncated",
                   kReadTag, t.name.c_str(), (unsigned long long)t.offset, (unsigned long long)t.nbytes);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The list carries no count, so it ends only where the file ends exactly between two records.
auralis_status read_tensor_list(FieldReader& in, int64_t size, WhisperBinFile& f) {
    for (;;) {
        int32_t n_dims = 0;
        const size_t got = in.try_i32(n_dims);
        if (got == 0) break;
        if (got != 4) {
            engine_log(kLogError, "%s: truncated tensor header (after %zu tensors)", kReadTag, f.tensors.size());
            return refuse();
        }
        WhisperBinTensor tensor;
        // A tensor joins the list only after its whole record was accepted, so a refusal leaves
        // just complete records behind.
        if (auto s = read_tensor_record(in, n_dims, f.tensors.size(), size, tensor); s) return s;
        f.tensors.push_back(std::move(tensor));
    }
    if (f.tensors.empty()) {
        engine_log(kLogError, "%s: file declares no tensors", kReadTag);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// The sections are read in file order from one stream, each starting where the last one stopped.
// The result is cleared first, so a reused object does not gather a second vocabulary. On a
// refusal it keeps whatever was read up to then, so its contents count only when the status is OK.
auralis_status read_whisper_bin(const char* path, WhisperBinFile* file) {
    if (path == nullptr || file == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *file = WhisperBinFile{};
    file->path = path;
    std::error_code error;
    // The overload with an error code does not throw on filesystem errors. Only a missing path is
    // singled out here; other trouble is left for fopen to report.
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return AURALIS_STATUS_FILE_NOT_FOUND;
    // The handle closes the file on every return below.
    FilePtr handle(std::fopen(path, "rb"), &std::fclose);
    if (!handle) {
        engine_log(kLogError, "%s: failed to open %s", kReadTag, path);
        return refuse();
    }
    if (fseeko(handle.get(), 0, SEEK_END) != 0) {
        engine_log(kLogError, "%s: failed to open %s", kReadTag, path);
        return refuse();
    }
    // The length is taken once, before parsing, and is what each payload's end is checked against.
    // The rewind then puts the reader back at the magic.
    const int64_t size = static_cast<int64_t>(ftello(handle.get()));
    std::rewind(handle.get());
    FieldReader in(handle.get());
    if (auto s = read_header(in, *file); s) return s;
    if (auto s = read_filters(in, *file); s) return s;
    if (auto s = read_vocab(in, *file); s) return s;
    return read_tensor_list(in, size, *file);
}

}  // namespace auralis::whisper
