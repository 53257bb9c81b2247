// Loading legacy Whisper files: the header, filterbank, vocabulary and
// tensor-record checks with their messages, the binding of legacy names,
// the variants and fixed ids each vocabulary size stands for, and a loaded
// model that keeps no hold on its file.
#include "arch/whisper/whisper_bin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "log_capture.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace {

using auralis::whisper::WhisperModel;
using fixture::LegacyWhisperFile;
using whisper_loading::ModelPtr;
using whisper_loading::whisper;

constexpr auralis_status kOk = AURALIS_STATUS_OK;
// Files that are cut short, inconsistent or wrongly bound give this status, while a header that
// fits no known geometry gives kGeometry. The tables below rely on that difference.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
constexpr auralis_status kGeometry = AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE;

// A small legacy model: width 8, one block each side, and the 1500 encoder
// positions a legacy window of 3000 frames needs.
whisper_fixture::Options small(int64_t vocab = 51865) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 8;
    o.ffn = 32;
    o.enc_positions = 1500;
    o.dec_positions = 16;
    o.vocab = vocab;
    return o;
}

// Each vocabulary size is described once: the cases change copies.
LegacyWhisperFile small_file(int64_t vocab = 51865) {
    // Filled on the first request for a size and kept for the rest of the process. The function
    // returns by value, so a case that edits its file leaves the stored description unchanged.
    static std::map<int64_t, LegacyWhisperFile> described;
    auto found = described.find(vocab);
    if (found == described.end()) {
        found = described.emplace(vocab, whisper_fixture::legacy_file(whisper_fixture::describe(small(vocab)))).first;
    }
    return found->second;
}

// Looks for the file in two kinds of listing. In a folder such as /proc/self/fd it compares the
// targets of the links; in a text file such as /proc/self/maps it searches the lines.
bool path_in(const char* listing_folder_or_file, const std::string& path) {
    // The kernel lists resolved paths, so a path through a symlinked temporary folder would not
    // match as written. canonical() throws when the file does not exist, so call this while the
    // file is still on disk.
    const std::string canonical = std::filesystem::canonical(path).string();
    if (std::filesystem::is_directory(listing_folder_or_file)) {
        for (const auto& entry : std::filesystem::directory_iterator(listing_folder_or_file)) {
            std::error_code error;
            // An entry that is no link, or has gone since it was listed, yields an empty path
            // through the error code instead of an exception, and an empty path does not match.
            if (std::filesystem::read_symlink(entry.path(), error).string() == canonical) return true;
        }
        return false;
    }
    std::ifstream maps(listing_folder_or_file);
    std::string line;
    while (std::getline(maps, line)) {
        // A substring search, because address range, permissions and other columns come before the
        // path on a maps line.
        if (line.find(canonical) != std::string::npos) return true;
    }
    return false;
}

class WhisperBinTest : public ::testing::Test {
protected:
    // Each test gets its folder here and TearDown removes it with everything written into it.
    void SetUp() override { folder_ = fixture::temp_folder("whisper_bin"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const std::vector<uint8_t>& bytes) {
        // The counter gives each write in a test a new name, m0.bin, m1.bin and so on, so a later
        // case does not overwrite a file that an earlier one loaded.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".bin";
        fixture::write_file(path, bytes);
        return path;
    }

    // Tests that care only about the status leave out at null; those that inspect the model pass a
    // holder, which then owns it.
    auralis_status load_path(const std::string& path, ModelPtr* out = nullptr) {
        return whisper_loading::load(path, AURALIS_BACKEND_CPU, out);
    }
    auralis_status load(const LegacyWhisperFile& file, ModelPtr* out = nullptr) {
        return load_path(write(file.bytes()), out);
    }

    // Each case changes the small file; the load answers its status and,
    // when the case names one, logs its error line.
    template <typename Cases>
    void expect_cases(const Cases& cases) {
        for (const auto& c : cases) {
            // A fresh copy for each case, so changes do not add up and the expected message has
            // one cause.
            LegacyWhisperFile f = small_file();
            c.change(f);
            // Capturing starts after the change and ends with the iteration, so a message from one
            // case cannot satisfy the next.
            log_capture::LogCapture log;
            EXPECT_EQ(load(f), c.status) << c.what << "\n" << log.all();
            if (!c.message.empty()) {
                EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what << "\n" << log.all();
            }
        }
    }

    std::string folder_;
    int count_ = 0;
};

struct Case {
    const char* what;
    // Holds the generic lambdas of the tables, which are instantiated here for LegacyWhisperFile.
    std::function<void(LegacyWhisperFile&)> change;
    auralis_status status;
    std::string message;  // a part of one error line; empty: the load succeeds
};

// Fields are numbered from 0 in file order. As the cases use them: 0 vocabulary, 1 encoder
// positions, 3 encoder heads, 4 encoder blocks, 5 decoder positions, 6 decoder width, 7 decoder
// heads, 8 decoder blocks, 9 bands, 10 ftype. A number past the end throws through at().
void header(LegacyWhisperFile& f, size_t field, int32_t value) { f.header.at(field) = value; }

TEST_F(WhisperBinTest, HeaderGeometryIsCheckedAsAWhole) {
    const std::string geometry = "whisper-bin: hparams do not match a known Whisper geometry";
    // Most values sit right beside an accepted one. 1499 encoder positions answers kRefused and
    // not kGeometry: the number is plausible in a header, but too small for the 30 s window. Three
    // heads fail because 8 is not divisible by 3, and a decoder width of 16 fails against the
    // encoder's 8.
    const Case cases[] = {
        {"vocabulary 51867", [](auto& f) { header(f, 0, 51867); }, kGeometry, geometry},
        {"vocabulary 51863", [](auto& f) { header(f, 0, 51863); }, kGeometry, geometry},
        {"65 encoder blocks", [](auto& f) { header(f, 4, 65); }, kGeometry, geometry},
        {"65 decoder blocks", [](auto& f) { header(f, 8, 65); }, kGeometry, geometry},
        {"96 bands", [](auto& f) { header(f, 9, 96); }, kGeometry, geometry},
        {"no encoder positions", [](auto& f) { header(f, 1, 0); }, kGeometry, geometry},
        {"4097 encoder positions", [](auto& f) { header(f, 1, 4097); }, kGeometry, geometry},
        {"1499 encoder positions", [](auto& f) { header(f, 1, 1499); }, kRefused,
         "whisper-bin: n_audio_ctx=1499 is below the 1500 encoder positions of a 30 s window"},
        {"4097 decoder positions", [](auto& f) { header(f, 5, 4097); }, kGeometry, geometry},
        {"encoder width not a multiple of its heads", [](auto& f) { header(f, 3, 3); }, kGeometry, geometry},
        {"decoder width not a multiple of its heads", [](auto& f) { header(f, 7, 3); }, kGeometry, geometry},
        {"no heads", [](auto& f) { header(f, 3, 0); }, kGeometry, geometry},
        // Cross-attention multiplies decoder queries with encoder keys.
        {"unequal widths", [](auto& f) { header(f, 6, 16); }, kGeometry, geometry},
        {"ftype 31", [](auto& f) { header(f, 10, 31); }, kGeometry, geometry},
        {"ftype -1", [](auto& f) { header(f, 10, -1); }, kGeometry, geometry},
        {"ftype 1001", [](auto& f) { header(f, 10, 1001); }, kOk, ""},
    };
    expect_cases(cases);
    // The table matches only the start of the line. This load checks the complete text once,
    // including the four numbers it reports; its status was already checked by the case of 65
    // encoder blocks.
    LegacyWhisperFile f = small_file();
    header(f, 4, 65);
    log_capture::LogCapture log;
    load(f);
    EXPECT_TRUE(
        log.has("whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=65 "
                "n_text_layer=1 n_mels=80 n_vocab=51865) \xE2\x80\x94 refusing to load as Whisper"))
        << log.all();
}

TEST_F(WhisperBinTest, FilterbankAndVocabularyChecks) {
    // The vocabulary may exceed the header's count by 64 entries but not by 65, which gives the
    // 51930 in the message, and a token may have 1024 bytes but not 1025. The 201 filter bins are
    // those of a 400-sample window: 400 / 2 + 1.
    const Case cases[] = {
        {"filter bands differ", [](auto& f) { f.filter_n_mel = 128; }, kRefused,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"no filter bins", [](auto& f) { f.filter_n_fft = 0; }, kRefused,
         "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"257 filter bins", [](auto& f) { f.filter_n_fft = 257; }, kRefused,
         "whisper-bin: mel filter n_fft=257 is not 201"},
        {"empty vocabulary", [](auto& f) { f.vocab.clear(); }, kRefused,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"65 entries too many", [](auto& f) { f.vocab.resize(51865 + 65, "x"); }, kRefused,
         "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        {"64 entries more", [](auto& f) { f.vocab.resize(51865 + 64, "x"); }, kOk, ""},
        {"a token of 1025 bytes", [](auto& f) { f.vocab[300] = std::string(1025, 'a'); }, kRefused,
         "whisper-bin: vocab token 300 claims absurd length 1025"},
        {"a token of 1024 bytes", [](auto& f) { f.vocab[300] = std::string(1024, 'a'); }, kOk, ""},
        {"no tensors", [](auto& f) { f.tensors.clear(); }, kRefused, "whisper-bin: file declares no tensors"},
    };
    expect_cases(cases);
}

// A cut anywhere before the tensors names the field it fell in.
TEST_F(WhisperBinTest, CutsNameTheFieldTheyFallIn) {
    const LegacyWhisperFile f = small_file();
    const std::vector<uint8_t> whole = f.bytes();
    // Offsets follow the file's layout: 4 bytes of magic, 44 for eleven header fields and 8 for
    // the two filter dimensions put the filters at 56. They take 80 * 201 * 4 = 64320 bytes, so
    // the vocabulary count is at 64376.
    const size_t filters = 4 + 44 + 8, vocab = filters + 80 * 201 * 4;
    // Each length ends inside the field its message names: 20 lies in the header's bytes 4 to 47,
    // and 50 in the dimensions at 48 to 55. The last cut ends right after the length of token 0,
    // so the body has no bytes at all.
    const struct {
        size_t length;
        const char* message;
    } cuts[] = {
        {20, "whisper-bin: short read on hparams"},
        {50, "whisper-bin: short read on mel filter dims"},
        {filters + 10, "whisper-bin: short read on mel filterbank (16080 floats)"},
        {vocab + 2, "whisper-bin: short read on vocab count"},
        {vocab + 4 + 2, "whisper-bin: short read on vocab token 0 length"},
        {vocab + 4 + 4, "whisper-bin: short read on vocab token 0 body"},
    };
    for (const auto& cut : cuts) {
        log_capture::LogCapture log;
        EXPECT_EQ(load_path(write({whole.begin(), whole.begin() + long(cut.length)})), kRefused) << cut.message;
        EXPECT_TRUE(log.has(auralis::kLogError, cut.message)) << cut.message << "\n" << log.all();
    }
    // The engine's loader sends only files with the magic here; the reader
    // itself checks it too.
    std::vector<uint8_t> magic = whole;
    // The magic is read as a little-endian number, so the first byte is the lowest. 'X' is 0x58
    // and turns 0x67676d6c into the 0x67676d58 of the message.
    magic[0] = 'X';
    auralis::whisper::WhisperBinFile parsed;
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::whisper::read_whisper_bin(write(magic).c_str(), &parsed), kRefused);
    EXPECT_TRUE(log.has("whisper-bin: bad magic 0x67676d58 (expected 0x67676d6c for a legacy Whisper .bin)"))
        << log.all();
    // Two bytes are fewer than the four of the magic, so this is a short read and not a wrong
    // magic.
    EXPECT_EQ(auralis::whisper::read_whisper_bin(write({0x6c, 0x6d}).c_str(), &parsed), kRefused);
    EXPECT_TRUE(log.has("whisper-bin: short read on magic")) << log.all();
}

TEST_F(WhisperBinTest, TensorRecordChecks) {
    LegacyWhisperFile base = small_file();
    const size_t n = base.tensors.size();
    const std::vector<uint8_t> whole = base.bytes();
    // The last record is the one damaged. The n - 1 records before it still parse, which fixes the
    // count in the truncation messages.
    const size_t last = base.record_offset(n - 1);
    // Returns a copy of the file with four bytes replaced. memcpy is used because a record can
    // start at an offset that is not aligned for an int32_t.
    const auto patched = [&](size_t at, int32_t value) {
        std::vector<uint8_t> b = whole;
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    // A record starts with n_dims at 0, name_len at 4, ttype at 8 and the extents from 12. Cuts at
    // 2, 6 and 14 therefore fall inside n_dims, name_len and the first extent. Removing the file's
    // final byte shortens the last payload, and an extent of 1 << 20 makes that payload claim more
    // than the file holds.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"cut in the last n_dims",
         {whole.begin(), whole.begin() + long(last + 2)},
         "whisper-bin: truncated tensor header (after " + std::to_string(n - 1) + " tensors)"},
        {"cut after n_dims",
         {whole.begin(), whole.begin() + long(last + 6)},
         "whisper-bin: truncated tensor header (after " + std::to_string(n - 1) + " tensors)"},
        {"n_dims 0", patched(last, 0), "whisper-bin: tensor n_dims=0 out of range"},
        {"n_dims 5", patched(last, 5), "whisper-bin: tensor n_dims=5 out of range"},
        {"name_len 0", patched(last + 4, 0), "whisper-bin: tensor name_len=0 out of range"},
        {"name_len 257", patched(last + 4, 257), "whisper-bin: tensor name_len=257 out of range"},
        {"ttype 4", patched(last + 8, 4), "whisper-bin: unknown ttype 4"},
        {"ttype 5", patched(last + 8, 5), "whisper-bin: unknown ttype 5"},
        {"ttype 9", patched(last + 8, 9), "whisper-bin: unknown ttype 9"},
        {"ttype 16", patched(last + 8, 16), "whisper-bin: unknown ttype 16"},
        {"ttype 29", patched(last + 8, 29), "whisper-bin: unknown ttype 29"},
        {"extent 0", patched(last + 12, 0), "whisper-bin: tensor dim ne[0]=0 non-positive"},
        {"cut in the dims", {whole.begin(), whole.begin() + long(last + 14)}, "whisper-bin: truncated tensor dims"},
        {"payload cut", {whole.begin(), whole.begin() + long(whole.size() - 1)}, "payload runs past end of file"},
        {"extent past the payload", patched(last + 12, 1 << 20), "payload runs past end of file"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        EXPECT_EQ(load_path(write(c.bytes)), kRefused) << c.what;
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what << "\n" << log.all();
    }
}

// Records whose sizes a plain product would get wrong.
TEST_F(WhisperBinTest, ExtentProductsAreChecked) {
    // Four extents of 2^31 - 1 overflow a 64-bit product. Q8_0 stores blocks of 32 values, so 33
    // leaves a partial block. The third shape is valid in itself but needs 2^16 * 2^16 * 4 * 4 =
    // 2^36 bytes; in 32 bits that product would wrap to 0 and seem to fit.
    const struct {
        const char* what;
        ggml_type type;
        std::vector<int64_t> shape;
        std::string message;
    } cases[] = {
        {"four huge extents", GGML_TYPE_F32, {2147483647, 2147483647, 2147483647, 2147483647}, "has 0 nbytes"},
        {"a partial block", GGML_TYPE_Q8_0, {33}, "has 0 nbytes (type=q8_0, ne=[33,1,1,1]"},
        {"a product past the file", GGML_TYPE_F32, {65536, 65536, 4}, "payload runs past end of file"},
    };
    for (const auto& c : cases) {
        LegacyWhisperFile f = small_file();
        fixture::ByteWriter w;
        std::vector<uint8_t> bytes = f.bytes();
        // Appends one more record to a complete file, in the reader's order: dimension count, name
        // length, type, extents, name, payload. The 5 must equal the length of "extra", or the
        // reader would take the name's bytes wrongly.
        w.bytes(bytes).i32(int32_t(c.shape.size())).i32(5).i32(c.type);
        for (int64_t e : c.shape) w.i32(int32_t(e));
        w.text("extra").bytes(std::vector<uint8_t>(64, 0));
        log_capture::LogCapture log;
        EXPECT_EQ(load_path(write(w.data())), kRefused) << c.what;
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what << "\n" << log.all();
    }
}

TEST_F(WhisperBinTest, BindingOfLegacyNames) {
    // The second duplicate case replaces record 3 by a copy of record 5, so the number of records
    // stays right and counting alone would not notice; the duplicate is what gets reported. The
    // reversed file loads because tensors are bound by name and not by position.
    const Case cases[] = {
        {"a tensor missing", [](auto& f) { f.tensors.erase(f.tensors.begin() + 3); }, kRefused,
         "whisper-bin: missing tensor \"encoder.conv2.bias\" (canonical \"enc.conv.1.bias\")"},
        {"a tensor twice", [](auto& f) { f.tensors.push_back(f.tensors[5]); }, kRefused,
         "whisper-bin: duplicate tensor \"" + small_file().tensors[5].name + "\" in .bin"},
        {"a tensor twice, another missing", [](auto& f) { f.tensors[3] = f.tensors[5]; }, kRefused,
         "whisper-bin: duplicate tensor \"" + small_file().tensors[5].name + "\" in .bin"},
        {"records in another order", [](auto& f) { std::reverse(f.tensors.begin(), f.tensors.end()); }, kOk, ""},
        {"a bias stored flat",
         [](auto& f) {
             for (auto& t : f.tensors) {
                 // Legacy files store this bias as [1, 8]. The flat form has the same elements and
                 // is accepted as well.
                 if (t.name == "encoder.conv1.bias") t.shape = {8};
             }
         },
         kOk, ""},
        {"a misshaped weight",
         [](auto& f) {
             for (auto& t : f.tensors) {
                 // Width and feed-forward size are swapped. Both shapes have 256 elements, so the
                 // payload still fits its record and only the comparison of shapes can catch it.
                 if (t.name == "decoder.blocks.0.mlp.0.weight") t.shape = {32, 8};
             }
         },
         kRefused, "whisper: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch"},
    };
    expect_cases(cases);

    // An extra tensor is named at info level and refused, although every
    // expected tensor is there.
    LegacyWhisperFile extra = small_file();
    extra.tensors.push_back({"encoder.extra", GGML_TYPE_F32, {4}, {1, 2, 3, 4}});
    log_capture::LogCapture log;
    EXPECT_EQ(load(extra), kRefused);
    EXPECT_TRUE(log.has(auralis::kLogInfo,
                        "whisper-bin: unconsumed .bin tensor \"encoder.extra\" \xE2\x80\x94 this loader does not yet "
                        "support it"))
        << log.all();

    // The conv bias of [1, d] becomes a vector of d.
    ModelPtr model(nullptr, auralis_model_free);
    ASSERT_EQ(load(small_file(), &model), kOk);
    const ggml_tensor* bias = whisper(model).weights.enc_conv0_b;
    // ggml counts dimensions up to the last extent above 1, so an unconverted [1, 8] would answer
    // 2 here.
    EXPECT_EQ(ggml_n_dims(bias), 1);
    EXPECT_EQ(bias->ne[0], 8);
}

// The variant and fixed ids each geometry stands for; every file here is
// thin (width 2) so the 32-block geometries stay small.
TEST_F(WhisperBinTest, VariantsAndFixedIds) {
    // The encoder depth picks the size: 4 tiny, 6 base, 12 small, 24 medium, 32 large. Vocabulary
    // 51864 adds ".en". At 32 blocks with vocabulary 51866 the decoder depth separates turbo (4)
    // from large-v3 (32), and 80 bands do not change the turbo name. A depth of 8 matches no size
    // and gives the plain name.
    const struct {
        int64_t enc, dec, mels, vocab;
        const char* variant;
    } cases[] = {
        {4, 1, 80, 51864, "whisper-tiny.en"},
        {6, 1, 80, 51865, "whisper-base"},
        {12, 1, 80, 51865, "whisper-small"},
        {24, 1, 80, 51864, "whisper-medium.en"},
        {32, 4, 128, 51866, "whisper-large-v3-turbo"},
        {32, 4, 80, 51866, "whisper-large-v3-turbo"},
        {32, 32, 128, 51866, "whisper-large-v3"},
        {32, 32, 80, 51865, "whisper-large"},
        {8, 1, 80, 51865, "whisper"},
        {8, 1, 80, 51864, "whisper.en"},
    };
    for (const auto& c : cases) {
        whisper_fixture::Options o = small(c.vocab);
        o.d_model = 2;
        // With width 2 a single head keeps the width a multiple of the head count, as the header
        // check demands.
        o.heads = 1;
        o.ffn = 8;
        o.enc_layers = c.enc;
        o.dec_layers = c.dec;
        o.mels = c.mels;
        ModelPtr model(nullptr, auralis_model_free);
        log_capture::LogCapture log;
        ASSERT_EQ(load(whisper_fixture::legacy_file(whisper_fixture::describe(o)), &model), kOk) << c.variant << "\n"
                                                                                                 << log.all();
        EXPECT_EQ(whisper(model).variant, c.variant);
        // The fixed ids are checked for one row only; the other rows end with their variant name.
        if (std::string(c.variant) != "whisper-large-v3") continue;

        const WhisperModel& m = whisper(model);
        const auto& h = m.hparams;
        // The ids follow from 100 languages. Start is 50258, the languages take 50259 to 50358
        // with "yue" last, and translate and transcribe come next at 50359 and 50360.
        EXPECT_EQ(h.sot_token_id, 50258);
        EXPECT_EQ(h.no_timestamps_token_id, 50364);
        EXPECT_EQ(h.translate_token_id, 50359);
        EXPECT_EQ(h.transcribe_token_id, 50360);
        EXPECT_EQ(h.prev_sot_token_id, 50362);
        EXPECT_EQ(m.vocabulary.token_id("<|0.00|>"), 50365);
        // Timestamps advance by 0.02 s, so 30.00 lies 1500 ids after 0.00: 50365 + 1500 = 51865,
        // the last id of a vocabulary of 51866.
        EXPECT_EQ(m.vocabulary.token_id("<|30.00|>"), 51865);
        EXPECT_EQ(m.vocabulary.token_id("<|startofprev|>"), 50362);
        ASSERT_EQ(m.language_names.size(), 100u);
        EXPECT_EQ(m.language_names.back(), "yue");
        EXPECT_EQ(m.language_token_ids.back(), 50358);
        EXPECT_EQ(m.vocabulary.token_id("<|yue|>"), 50358);
        EXPECT_EQ(h.fe_num_mels, 128);
        EXPECT_EQ(m.caps.n_languages, 100);
    }
}

TEST_F(WhisperBinTest, EnglishOnlyFiles) {
    whisper_fixture::Options o = small(51864);
    // Four encoder blocks are what makes this file "tiny"; the single block of small() matches no
    // known size.
    o.enc_layers = 4;
    ModelPtr model(nullptr, auralis_model_free);
    ASSERT_EQ(load(whisper_fixture::legacy_file(whisper_fixture::describe(o)), &model), kOk);
    const WhisperModel& m = whisper(model);
    EXPECT_EQ(m.variant, "whisper-tiny.en");
    EXPECT_EQ(m.language_names, std::vector<std::string>{"en"});
    // The one language still has a name, but there is no language token to prompt with, so the
    // names and the ids differ in length here. Code that pairs the two lists must allow for that.
    EXPECT_TRUE(m.language_token_ids.empty());
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    ASSERT_EQ(m.caps.n_languages, 1);
    EXPECT_STREQ(m.caps.languages[0], "en");
    // -1 marks a token this vocabulary does not have. The vocabulary lookup of "<|transcribe|>"
    // below gives the same answer.
    EXPECT_EQ(m.hparams.transcribe_token_id, -1);
    EXPECT_EQ(m.hparams.translate_token_id, -1);
    ASSERT_EQ(m.hparams.suppress_tokens.size(), 90u);
    // The last six of the 90 entries are special tokens; the entry at index 23 is checked as a
    // sample from the ordinary ones before them.
    EXPECT_EQ(std::vector<int32_t>(m.hparams.suppress_tokens.end() - 6, m.hparams.suppress_tokens.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    EXPECT_EQ(m.hparams.suppress_tokens[23], 357);
    EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50256}));
    EXPECT_EQ(m.vocabulary.token_id("<|endoftext|>"), 50256);
    EXPECT_EQ(m.vocabulary.token_id("<|transcribe|>"), -1);
    // Here too the timestamps run to the end of the vocabulary: 50363 + 1500 = 51863, the last of
    // 51864 ids.
    EXPECT_EQ(m.vocabulary.token_id("<|0.00|>"), 50363);
    EXPECT_EQ(m.vocabulary.eos_id, 50256);
}

// An empty vocabulary entry keeps its id; a loaded model holds neither an
// open handle nor a mapping of its file, and its load time covers the
// parse and the upload.
TEST_F(WhisperBinTest, LoadedModelKeepsNoHoldOnItsFile) {
    LegacyWhisperFile f = small_file();
    f.vocab[300] = "";
    const std::string path = write(f.bytes());
    ModelPtr model(nullptr, auralis_model_free);
    // Both clock readings enclose the complete load, so the model's own load time has to be
    // positive and no longer than this span.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(load_path(path, &model), kOk);
    const auto wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const WhisperModel& m = whisper(model);
    EXPECT_EQ(m.vocabulary.token_text(300), "");
    // If the empty entry were dropped instead of kept, each later token would move down by one and
    // 301 would show the text of 302.
    EXPECT_EQ(m.vocabulary.token_text(301), f.vocab[301]);
    // Checked while the model is alive and the file still exists: a loader that kept its handle or
    // mapping until the model is freed would show up here.
    EXPECT_FALSE(path_in("/proc/self/fd", path));
    EXPECT_FALSE(path_in("/proc/self/maps", path));
    EXPECT_TRUE(m.metadata.empty());
    EXPECT_GT(m.load_us, 0);
    EXPECT_LE(m.load_us, wall_us);
    EXPECT_EQ(m.roles, uint32_t(AURALIS_ROLE_ASR));
    EXPECT_EQ(m.backend_name, "CPU");
    // Two feature frames for each of the 1500 encoder positions.
    EXPECT_EQ(m.hparams.fe_nb_max_frames, 3000);
    // The filterbank and window tensors hold the file's filters and a
    // periodic Hann window.
    std::vector<float> filters(size_t(ggml_nelements(m.weights.frontend_mel_filterbank)));
    ggml_backend_tensor_get(m.weights.frontend_mel_filterbank, filters.data(), 0, filters.size() * 4);
    // Compared for exact equality, since the filters are to be carried over and not computed
    // again.
    EXPECT_EQ(filters, f.filters);
    std::vector<float> window(400);
    // 400 floats of 4 bytes.
    ggml_backend_tensor_get(m.weights.frontend_window, window.data(), 0, 1600);
    EXPECT_EQ(window, whisper_fixture::periodic_hann(400));
    // The front end on the host has its own copy of the filters, which must agree with the tensor
    // read back above.
    EXPECT_EQ(m.frontend->filterbank, f.filters);

    // A model loaded from a legacy file must also be usable for a session. The session is freed
    // here, before the holder frees the model at the end of the test.
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model.get(), nullptr, &session), kOk);
    auralis_session_free(session);
}

TEST(WhisperBinReader, RefusesMissingArguments) {
    auralis::whisper::WhisperBinFile file;
    EXPECT_EQ(auralis::whisper::read_whisper_bin(nullptr, &file), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::whisper::read_whisper_bin("/nonexistent/whisper.bin", &file), AURALIS_STATUS_FILE_NOT_FOUND);
    auralis_model placeholder;
    // Starts out non-null on purpose, so that the null seen after the refused call proves the
    // loader cleared it.
    auralis_model* model = &placeholder;
    auralis_model_params params;
    auralis_model_params_init(&params);
    EXPECT_EQ(auralis::whisper::load_whisper_bin(nullptr, &params, &model), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
}

}  // namespace
