// Model specs written and read back through ggml's own GGUF reader: a key
// of every scalar and array type, tensors with their fills (integer types
// included), and the edits tests make before writing: set over a key,
// erase, replace.
#include "model_spec.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Two tests fill a description in memory, check what can be seen there, then pass it once to
// read_back, which writes it to a folder made for that test and parses the file. The parse leaves
// two contexts in the fixture: gguf_ answers questions about keys and the tensor list, while data_
// holds the tensors with their values. Both stay valid until TearDown, so the pointers a test
// takes from them need no freeing of their own.
class ModelSpecTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("model_spec"); }
    void TearDown() override {
        // The two contexts are separate allocations: freeing gguf_ does not free the tensors in
        // data_. Either is still null when a test stops before read_back or the parse fails.
        if (gguf_ != nullptr) gguf_free(gguf_);
        if (data_ != nullptr) ggml_free(data_);
        std::filesystem::remove_all(folder_);
    }
    // Writes the description and reads it back with tensor data.
    void read_back(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/description.gguf";
        description.write(path);
        // The false is no_alloc: ggml allocates the tensors in data_ and loads their bytes, which
        // the comparisons of values rely on.
        gguf_ = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data_});
        ASSERT_NE(gguf_, nullptr);
    }
    // Negative when the key is absent, so the same call serves for presence and for absence.
    int64_t key(const char* name) const { return gguf_find_key(gguf_, name); }

    std::string folder_;
    gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
};

TEST_F(ModelSpecTest, EveryValueTypeIsWrittenAsItsOwnType) {
    fixture::ModelSpec description;
    const struct {
        const char* key;
        fixture::Value value;
        gguf_type type;
        // Scalar rows hold GGUF_TYPE_COUNT as a filler, which is never compared.
        gguf_type element;  // arrays
        const char* name;
    } values[] = {
        {"u8", uint8_t(200), GGUF_TYPE_UINT8, GGUF_TYPE_COUNT, "u8"},
        {"i8", int8_t(-100), GGUF_TYPE_INT8, GGUF_TYPE_COUNT, "i8"},
        {"u16", uint16_t(60000), GGUF_TYPE_UINT16, GGUF_TYPE_COUNT, "u16"},
        {"i16", int16_t(-30000), GGUF_TYPE_INT16, GGUF_TYPE_COUNT, "i16"},
        {"u32", uint32_t(4000000000u), GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "u32"},
        {"i32", int32_t(-7), GGUF_TYPE_INT32, GGUF_TYPE_COUNT, "i32"},
        {"u64", uint64_t(1) << 40, GGUF_TYPE_UINT64, GGUF_TYPE_COUNT, "u64"},
        {"i64", -(int64_t(1) << 40), GGUF_TYPE_INT64, GGUF_TYPE_COUNT, "i64"},
        {"f32", 0.25f, GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, "f32"},
        {"f64", 1e-300, GGUF_TYPE_FLOAT64, GGUF_TYPE_COUNT, "f64"},
        {"bool", true, GGUF_TYPE_BOOL, GGUF_TYPE_COUNT, "bool"},
        {"str", std::string("café"), GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "str"},
        {"a.u8", std::vector<uint8_t>{1, 255}, GGUF_TYPE_ARRAY, GGUF_TYPE_UINT8, "arr[u8]"},
        {"a.i8", std::vector<int8_t>{-1, 2}, GGUF_TYPE_ARRAY, GGUF_TYPE_INT8, "arr[i8]"},
        {"a.u16", std::vector<uint16_t>{65535}, GGUF_TYPE_ARRAY, GGUF_TYPE_UINT16, "arr[u16]"},
        {"a.i16", std::vector<int16_t>{-2, 3}, GGUF_TYPE_ARRAY, GGUF_TYPE_INT16, "arr[i16]"},
        {"a.u32", std::vector<uint32_t>{4000000000u}, GGUF_TYPE_ARRAY, GGUF_TYPE_UINT32, "arr[u32]"},
        {"a.i32", std::vector<int32_t>{1, -2, 3}, GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, "arr[i32]"},
        {"a.u64", std::vector<uint64_t>{uint64_t(1) << 63}, GGUF_TYPE_ARRAY, GGUF_TYPE_UINT64, "arr[u64]"},
        {"a.i64", std::vector<int64_t>{-5}, GGUF_TYPE_ARRAY, GGUF_TYPE_INT64, "arr[i64]"},
        {"a.f32", std::vector<float>{0.5f, -1.5f}, GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32, "arr[f32]"},
        {"a.f64", std::vector<double>{2.5}, GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT64, "arr[f64]"},
        {"a.bool", std::vector<bool>{true, false, true}, GGUF_TYPE_ARRAY, GGUF_TYPE_BOOL, "arr[bool]"},
        {"a.str", std::vector<std::string>{"en", ""}, GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, "arr[str]"},
    };
    // The type name is checked on the value in memory, before any file exists; all rows then share
    // one file.
    for (const auto& v : values) {
        description.set(v.key, v.value);
        EXPECT_EQ(fixture::value_type_name(v.value), v.name) << v.key;
    }
    read_back(description);
    for (const auto& v : values) {
        const int64_t id = key(v.key);
        // The getters below need a valid index, so a missing key has to end the test here.
        ASSERT_GE(id, 0) << v.key;
        EXPECT_EQ(gguf_get_kv_type(gguf_, id), v.type) << v.key;
        if (v.type == GGUF_TYPE_ARRAY) {
            EXPECT_EQ(gguf_get_arr_type(gguf_, id), v.element) << v.key;
        }
    }
    // These values expose a narrowed type: 4000000000 is above the signed 32-bit maximum of
    // 2147483647, -(2^40) needs more than 32 bits, and 1e-300 would become 0 as a float.
    EXPECT_EQ(gguf_get_val_u32(gguf_, key("u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i64(gguf_, key("i64")), -(int64_t(1) << 40));
    EXPECT_EQ(gguf_get_val_f64(gguf_, key("f64")), 1e-300);
    EXPECT_STREQ(gguf_get_val_str(gguf_, key("str")), "café");
    const auto* i16s = static_cast<const int16_t*>(gguf_get_arr_data(gguf_, key("a.i16")));
    EXPECT_EQ(i16s[0], -2);
    EXPECT_EQ(i16s[1], 3);
    // GGUF stores one byte per bool, unlike the packed std::vector<bool>. With bytes of 0 or 1,
    // true, false, true gives 1 + 0 + 4 = 5, and no other combination does.
    const auto* bools = static_cast<const int8_t*>(gguf_get_arr_data(gguf_, key("a.bool")));
    EXPECT_EQ(bools[0] + 2 * bools[1] + 4 * bools[2], 5);
    EXPECT_EQ(gguf_get_arr_n(gguf_, key("a.str")), 2u);
    EXPECT_STREQ(gguf_get_arr_str(gguf_, key("a.str"), 1), "");
}

TEST_F(ModelSpecTest, TensorsKeepTheirFillsAndEditsTakeEffect) {
    fixture::ModelSpec description;
    // Q8_0 packs values in blocks of 32, so the first extent of "w.q8" has to be a multiple of 32.
    description.set("general.architecture", std::string("test"))
        .set("k.count", uint32_t(3))
        .add_tensor("w.given", GGML_TYPE_F32, {2, 2}, fixture::Fill::given({1, 2, 3, 4}))
        .add_tensor("w.ids", GGML_TYPE_I32, {3}, fixture::Fill::given({-1.2f, 7.0f, 2.6f}))
        .add_tensor("w.q8", GGML_TYPE_Q8_0, {32, 2}, fixture::Fill::random(3))
        .add_tensor("w.gone", GGML_TYPE_F32, {4}, fixture::Fill::constant(1.0f));

    description.set("k.count", std::string("three"));  // same key, another type
    // One erase serves both tensors and keys: "w.gone" is a tensor, "general.architecture" a key.
    description.erase("w.gone").erase("general.architecture");
    // The new shape needs 4 * 2 = 8 values, and only 4 were given.
    description.replace_tensor("w.given", GGML_TYPE_F16, {4, 2});  // given values no longer fit: random
    description.replace_tensor("w.q8", GGML_TYPE_F32, {32, 2});
    // An unknown name throws in both edits, so a misspelled one cannot pass as an edit that did
    // nothing. Looking up an absent key with value() returns null instead.
    EXPECT_THROW(description.erase("nothing.by.this.name"), std::invalid_argument);
    EXPECT_THROW(description.replace_tensor("nothing", GGML_TYPE_F32, {1}), std::invalid_argument);
    EXPECT_EQ(description.value("general.architecture"), nullptr);
    ASSERT_NE(description.value("k.count"), nullptr);

    read_back(description);
    EXPECT_LT(key("general.architecture"), 0);
    EXPECT_EQ(gguf_get_kv_type(gguf_, key("k.count")), GGUF_TYPE_STRING);
    // Four tensors were added and one erased; replacing a tensor leaves the count as it was.
    EXPECT_EQ(gguf_get_n_tensors(gguf_), 3);
    EXPECT_LT(gguf_find_tensor(gguf_, "w.gone"), 0);
    const ggml_tensor* given = ggml_get_tensor(data_, "w.given");
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->type, GGML_TYPE_F16);
    // ne[0] is the first extent of the description, so {4, 2} reads back in the same order.
    EXPECT_EQ(given->ne[0], 4);
    EXPECT_EQ(given->ne[1], 2);
    const ggml_tensor* ids = ggml_get_tensor(data_, "w.ids");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->type, GGML_TYPE_I32);
    int32_t values[3];
    std::memcpy(values, ids->data, sizeof values);
    // The inputs tell rounding from its neighbours: -1.2 would become -2 if floored, and 2.6 would
    // become 2 if truncated.
    EXPECT_EQ(values[0], -1);
    EXPECT_EQ(values[1], 7);
    EXPECT_EQ(values[2], 3) << "integer tensors take the fill rounded";
    const ggml_tensor* q8 = ggml_get_tensor(data_, "w.q8");
    ASSERT_NE(q8, nullptr);
    EXPECT_EQ(q8->type, GGML_TYPE_F32);
    // The same seed yields the same 32 * 2 = 64 floats, so the stored bytes can be compared
    // exactly. That holds only because the tensor is now F32; quantized data would not match.
    const std::vector<float> expected = fixture::fill_values(fixture::Fill::random(3), 64);
    EXPECT_EQ(std::memcmp(q8->data, expected.data(), 64 * sizeof(float)), 0) << "a retyped tensor keeps its fill";
}

}  // namespace
