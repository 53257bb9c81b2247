// The fixture writer's files read back through ggml's own GGUF reader with
// every metadata type, arrays, tensors of each type and the alignment; the
// legacy prefixes are byte-exact; the file editor changes one field, and the
// layout it reads agrees with ggml's.
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "gguf_edit.h"
#include "gguf_fixture.h"

namespace {

// Writes files with the fixture builder into a temporary folder and reads them with ggml, so the
// writer is checked by an independent reader. Reader opens a file and owns the metadata context
// and the tensor context for the length of a scope. The edit test starts from the bytes of a
// written file, compares the parsed layout with ggml's view, applies edits in memory and reads the
// saved result again. Builders and editors are also given bad input that they must refuse.
class FixtureTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("fixture_test"); }
    // GoogleTest also calls this after a failed ASSERT in the test body, so the folder is removed
    // in that case too.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // Must not be copied: both copies would free the same contexts.
    struct Reader {
        ggml_context* data = nullptr;
        gguf_context* gguf = nullptr;
        explicit Reader(const std::string& file) {
            // The false is no_alloc: ggml then loads the tensor data too and returns it in a
            // separate context through &data. That context is not freed with the gguf one, hence
            // the two frees below.
            gguf_init_params params{false, &data};
            gguf = gguf_init_from_file(file.c_str(), params);
        }
        ~Reader() {
            if (gguf) gguf_free(gguf);
            if (data) ggml_free(data);
        }
        // Gives -1 for a missing key, which is no valid index for the getters; it also needs a
        // file that opened, so tests assert gguf first.
        int64_t key(const char* name) const { return gguf_find_key(gguf, name); }
    };

    std::string folder_;
};

TEST_F(FixtureTest, ScalarsOfEveryTypeRoundTrip) {
    fixture::GgufBuilder b;
    // The integers do not fit the opposite sign or the next smaller width: 200 exceeds int8, 60000
    // int16, 4000000000 int32, and 1 << 40 any 32-bit type. A value stored with the wrong type
    // would come back changed.
    b.set_u8("k.u8", 200)
        .set_i8("k.i8", -100)
        .set_u16("k.u16", 60000)
        .set_i16("k.i16", -30000)
        .set_u32("k.u32", 4000000000u)
        .set_i32("k.i32", -2000000000)
        .set_u64("k.u64", 1ull << 40)
        .set_i64("k.i64", -(1ll << 40))
        .set_f32("k.f32", 0.25f)
        .set_f64("k.f64", 1e-300)
        .set_bool("k.bool", true)
        .set_str("k.str", "café");
    b.write(path("scalars.gguf"));

    Reader r(path("scalars.gguf"));
    ASSERT_NE(r.gguf, nullptr);
    struct Expect {
        const char* key;
        gguf_type type;
    };
    const Expect table[] = {{"k.u8", GGUF_TYPE_UINT8},    {"k.i8", GGUF_TYPE_INT8},    {"k.u16", GGUF_TYPE_UINT16},
                            {"k.i16", GGUF_TYPE_INT16},   {"k.u32", GGUF_TYPE_UINT32}, {"k.i32", GGUF_TYPE_INT32},
                            {"k.u64", GGUF_TYPE_UINT64},  {"k.i64", GGUF_TYPE_INT64},  {"k.f32", GGUF_TYPE_FLOAT32},
                            {"k.f64", GGUF_TYPE_FLOAT64}, {"k.bool", GGUF_TYPE_BOOL},  {"k.str", GGUF_TYPE_STRING}};
    // ggml's typed getters abort on a type mismatch, so the types are compared first, where a
    // failure is reported with its key.
    for (const Expect& e : table) {
        const int64_t id = r.key(e.key);
        ASSERT_GE(id, 0) << e.key;
        EXPECT_EQ(gguf_get_kv_type(r.gguf, id), e.type) << e.key;
    }
    EXPECT_EQ(gguf_get_val_u8(r.gguf, r.key("k.u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(r.gguf, r.key("k.i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(r.gguf, r.key("k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(r.gguf, r.key("k.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(r.gguf, r.key("k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(r.gguf, r.key("k.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_u64(r.gguf, r.key("k.u64")), 1ull << 40);
    EXPECT_EQ(gguf_get_val_i64(r.gguf, r.key("k.i64")), -(1ll << 40));
    EXPECT_EQ(gguf_get_val_f32(r.gguf, r.key("k.f32")), 0.25f);
    // 1e-300 is below float's range and would come back as 0 had it passed through one.
    EXPECT_EQ(gguf_get_val_f64(r.gguf, r.key("k.f64")), 1e-300);
    EXPECT_TRUE(gguf_get_val_bool(r.gguf, r.key("k.bool")));
    // The accented letter takes two bytes in UTF-8, so the stored length must be 5 bytes and not 4
    // characters.
    EXPECT_STREQ(gguf_get_val_str(r.gguf, r.key("k.str")), "café");
}

TEST_F(FixtureTest, ArraysRoundTrip) {
    fixture::GgufBuilder b;
    b.set_arr_i32("a.i32", {1, -2, 3})
        .set_arr_f32("a.f32", {0.5f, -1.5f})
        .set_arr_u8("a.u8", {7, 8})
        .set_arr_bool("a.bool", {true, false, true})
        .set_arr_str("a.str", {"▁hello", "", "<|x|>"})
        .set_arr_i64("a.i64", {1ll << 50})
        .set_arr_f64("a.f64", {2.5})
        .set_arr_u32("a.u32", {9});
    b.write(path("arrays.gguf"));

    Reader r(path("arrays.gguf"));
    ASSERT_NE(r.gguf, nullptr);
    const int64_t i32 = r.key("a.i32");
    ASSERT_EQ(gguf_get_arr_type(r.gguf, i32), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(r.gguf, i32), 3u);
    // Reading past element 0 also checks the element width; the float and bool arrays are probed
    // the same way.
    EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(r.gguf, i32))[1], -2);
    const int64_t f32 = r.key("a.f32");
    EXPECT_EQ(static_cast<const float*>(gguf_get_arr_data(r.gguf, f32))[1], -1.5f);
    const int64_t flags = r.key("a.bool");
    EXPECT_EQ(gguf_get_arr_type(r.gguf, flags), GGUF_TYPE_BOOL);
    // GGUF stores a bool in one byte, so the third flag is at byte 2.
    EXPECT_EQ(static_cast<const int8_t*>(gguf_get_arr_data(r.gguf, flags))[2], 1);
    const int64_t str = r.key("a.str");
    ASSERT_EQ(gguf_get_arr_n(r.gguf, str), 3u);
    EXPECT_STREQ(gguf_get_arr_str(r.gguf, str, 0), "▁hello");
    EXPECT_STREQ(gguf_get_arr_str(r.gguf, str, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(r.gguf, str, 2), "<|x|>");
    // 1 << 50 needs all of a 64-bit element; a 32-bit one would lose it.
    EXPECT_EQ(static_cast<const int64_t*>(gguf_get_arr_data(r.gguf, r.key("a.i64")))[0], 1ll << 50);
    EXPECT_EQ(static_cast<const double*>(gguf_get_arr_data(r.gguf, r.key("a.f64")))[0], 2.5);
    EXPECT_EQ(static_cast<const uint32_t*>(gguf_get_arr_data(r.gguf, r.key("a.u32")))[0], 9u);
}

TEST_F(FixtureTest, TensorsOfEachTypeReadBackWithinTheTypesPrecision) {
    struct Case {
        ggml_type type;
        double tolerance;
    };
    // The tolerances are absolute and grow as the type gets coarser; F32 must come back exactly.
    const Case cases[] = {{GGML_TYPE_F32, 0.0},   {GGML_TYPE_F16, 1e-3},  {GGML_TYPE_BF16, 1e-2},
                          {GGML_TYPE_Q8_0, 1e-2}, {GGML_TYPE_Q4_0, 0.15}, {GGML_TYPE_Q4_K, 0.15},
                          {GGML_TYPE_Q5_K, 0.08}, {GGML_TYPE_Q6_K, 0.04}};
    fixture::GgufBuilder b;
    // Twice GGUF's default of 32, so the alignment key has to be both written and honoured.
    b.set_alignment(64);
    for (const Case& c : cases) {
        // A row of 256 is one full block of the K types and eight blocks of 32 for Q8_0 and Q4_0,
        // so each type here can hold it.
        b.add_tensor(std::string("t.") + ggml_type_name(c.type), c.type, {256, 3}, fixture::Fill::random(7));
    }
    b.add_int_tensor("t.ids", GGML_TYPE_I32, {4}, {5, -6, 7, 8});
    b.write(path("tensors.gguf"));

    Reader r(path("tensors.gguf"));
    ASSERT_NE(r.gguf, nullptr);
    EXPECT_EQ(gguf_get_alignment(r.gguf), 64u);
    EXPECT_EQ(gguf_get_data_offset(r.gguf) % 64, 0u);
    // The same seed as in the builder calls regenerates what was written, so no copy has to be
    // kept.
    const std::vector<float> expected = fixture::fill_values(fixture::Fill::random(7), 256 * 3);
    for (const Case& c : cases) {
        const std::string name = std::string("t.") + ggml_type_name(c.type);
        const int64_t id = gguf_find_tensor(r.gguf, name.c_str());
        ASSERT_GE(id, 0) << name;
        EXPECT_EQ(gguf_get_tensor_offset(r.gguf, id) % 64, 0u) << name;
        ggml_tensor* t = ggml_get_tensor(r.data, name.c_str());
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->type, c.type);
        EXPECT_EQ(t->ne[0], 256);
        EXPECT_EQ(t->ne[1], 3);
        std::vector<float> values(256 * 3);
        // ggml's traits for F32 have no to_float function, so these values are copied directly.
        if (c.type == GGML_TYPE_F32) {
            std::memcpy(values.data(), t->data, values.size() * 4);
        } else {
            ggml_get_type_traits(c.type)->to_float(t->data, values.data(), static_cast<int64_t>(values.size()));
        }
        double worst = 0.0;
        for (size_t i = 0; i < values.size(); ++i) worst = std::max(worst, double(std::fabs(values[i] - expected[i])));
        EXPECT_LE(worst, c.tolerance) << name;
        // Stricter than the tolerance: the file must decode to exactly what encoding and decoding
        // the values in memory gives, which rules out damage small enough to pass above.
        EXPECT_EQ(fixture::round_trip(c.type, expected), values) << name;
    }
    ggml_tensor* ids = ggml_get_tensor(r.data, "t.ids");
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(static_cast<const int32_t*>(ids->data)[1], -6);
}

TEST_F(FixtureTest, LegacyPrefixesAreByteExact) {
    // The four bytes 10, 0, 0, 0 are the little-endian length of the ten characters that follow.
    const std::vector<uint8_t> silero = fixture::legacy_silero_prefix().data();
    const std::vector<uint8_t> expected_silero = {0x6C, 0x6D, 0x67, 0x67, 10,  0,   0,   0,   's',
                                                  'i',  'l',  'e',  'r',  'o', '-', '1', '6', 'k'};
    EXPECT_EQ(silero, expected_silero);

    const std::vector<uint8_t> whisper =
        fixture::legacy_whisper_header({51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}).data();
    // Four leading bytes and eleven 32-bit fields make 48 bytes. The first field, 51865, is 0xCA99
    // and so appears as 0x99, 0xCA, 0, 0.
    ASSERT_EQ(whisper.size(), 4u + 11 * 4);
    EXPECT_EQ((std::vector<uint8_t>(whisper.begin(), whisper.begin() + 8)),
              (std::vector<uint8_t>{0x6C, 0x6D, 0x67, 0x67, 0x99, 0xCA, 0x00, 0x00}));
    // Two values in place of eleven are refused, so a short header cannot be built by mistake.
    EXPECT_THROW(fixture::legacy_whisper_header({1, 2}), std::invalid_argument);
}

TEST_F(FixtureTest, EditsChangeOneFieldAndKeepTheData) {
    fixture::GgufBuilder b;
    b.set_alignment(64)
        .set_str("k.str", "abc")
        .set_u32("k.u32", 5)
        .set_arr_str("k.strs", {"a", "bb", "ccc"})
        .add_tensor("t.a", GGML_TYPE_F32, {4, 2}, fixture::Fill::given({1, 2, 3, 4, 5, 6, 7, 8}))
        .add_tensor("t.b", GGML_TYPE_F32, {3}, fixture::Fill::given({9, 10, 11}));
    b.write(path("edit.gguf"));
    // The editor works on bytes in memory; edit.gguf stays as written and is read again below for
    // the truncation check.
    fixture::GgufEdit edit(fixture::read_file(path("edit.gguf")));
    {
        Reader r(path("edit.gguf"));
        ASSERT_NE(r.gguf, nullptr);
        const auralis::GgufLayout& layout = edit.layout();
        EXPECT_EQ(layout.alignment, 64u);
        EXPECT_EQ(layout.data_start, gguf_get_data_offset(r.gguf));
        // Compared with ggml's own count and not a literal, since the builder may add keys of its
        // own, such as the alignment.
        ASSERT_EQ(layout.keys.size(), size_t(gguf_get_n_kv(r.gguf)));
        EXPECT_EQ(layout.keys[edit.key_index("k.strs")].count, 3u);
        ASSERT_EQ(layout.tensors.size(), 2u);
        const auralis::GgufTensorEntry& a = layout.tensors[edit.tensor_index("t.a")];
        const auralis::GgufTensorEntry& t_b = layout.tensors[edit.tensor_index("t.b")];
        EXPECT_EQ(a.n_dims, 2u);
        EXPECT_EQ(a.ne[1], 2);
        EXPECT_EQ(t_b.n_dims, 1u);
        // Offsets count from the start of the data section. t.a takes 4 * 2 * 4 = 32 bytes, padded
        // to the alignment, so t.b starts at 64.
        EXPECT_EQ(t_b.offset, gguf_get_tensor_offset(r.gguf, gguf_find_tensor(r.gguf, "t.b")));
    }
    // The new string is 11 bytes longer and the array loses two strings, so later header fields
    // move. The tensor edits keep the data size: {3, 1} is still three elements, and I32 is as
    // wide as F32.
    edit.set_value(edit.key_index("k.str"), GGUF_TYPE_STRING, fixture::gguf_string_bytes("a longer value"))
        .truncate_array(edit.key_index("k.strs"), 1)
        .set_tensor_extents(edit.tensor_index("t.b"), {3, 1})
        .set_tensor_type(edit.tensor_index("t.a"), GGML_TYPE_I32);
    // Checked in the layout, because ggml fills unused extents with 1 and cannot tell {3} from {3,
    // 1}.
    EXPECT_EQ(edit.layout().tensors[edit.tensor_index("t.b")].n_dims, 2u);
    fixture::write_file(path("edited.gguf"), edit.bytes());
    Reader r(path("edited.gguf"));
    ASSERT_NE(r.gguf, nullptr);
    EXPECT_STREQ(gguf_get_val_str(r.gguf, r.key("k.str")), "a longer value");
    EXPECT_EQ(gguf_get_arr_n(r.gguf, r.key("k.strs")), 1u);
    // A key between the two edited ones, which must survive the shift of the bytes around it.
    EXPECT_EQ(gguf_get_val_u32(r.gguf, r.key("k.u32")), 5u);
    const ggml_tensor* a = ggml_get_tensor(r.data, "t.a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, GGML_TYPE_I32);
    const ggml_tensor* t_b = ggml_get_tensor(r.data, "t.b");
    ASSERT_NE(t_b, nullptr);
    EXPECT_EQ(static_cast<const float*>(t_b->data)[2], 11.0f);  // the data moved with the header

    // A tensor without dimensions, which ggml reads as one element.
    edit.set_tensor_extents(edit.tensor_index("t.b"), {});
    EXPECT_EQ(edit.layout().tensors[edit.tensor_index("t.b")].n_dims, 0u);

    // A header cut short does not read.
    const std::vector<uint8_t> whole = fixture::read_file(path("edit.gguf"));
    std::string why;
    auralis::GgufLayout layout;
    // 40 bytes reach past the fixed 24-byte GGUF header of magic, version and two counts, and end
    // inside the first key's entry.
    EXPECT_FALSE(auralis::read_gguf_layout(whole.data(), 40, &layout, &why));
    EXPECT_NE(why.find("cut short"), std::string::npos) << why;
    // The editor's constructor throws on the same bytes, so no editor exists without a readable
    // layout.
    EXPECT_THROW(fixture::GgufEdit(std::vector<uint8_t>(whole.begin(), whole.begin() + 40)), std::invalid_argument);
}

TEST_F(FixtureTest, BadDeclarationsAreRefused) {
    fixture::GgufBuilder b;
    // Q8_0 packs 32 values to a block, so a row of 30 is not a whole number of blocks.
    EXPECT_THROW(b.add_tensor("q", GGML_TYPE_Q8_0, {30}, fixture::Fill::random(1)), std::invalid_argument);
    // Two given values cannot fill three elements.
    EXPECT_THROW(b.add_tensor("v", GGML_TYPE_F32, {3}, fixture::Fill::given({1, 2})), std::invalid_argument);
    // 48 is a multiple of 8 and of 16 but not a power of two.
    EXPECT_THROW(b.set_alignment(48), std::invalid_argument);
}

}  // namespace
