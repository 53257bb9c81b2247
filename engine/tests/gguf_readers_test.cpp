// The typed GGUF readers on right, wrong and missing keys (ggml aborts on a
// type mismatch, so a wrong type must never reach its getters), and the
// model-level capability and language readers.
#include "base/gguf_readers.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "log_capture.h"
#include "runtime/metadata_values.h"
#include "runtime/model.h"
#include "runtime/model_readers.h"

namespace {

using auralis::kGgufAbsent;
using auralis::kGgufRead;
using auralis::kGgufWrongType;

// One file holding a key of every kind the readers meet.
class GgufReadersTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The tests just read the file, so they can share one context.
    static void SetUpTestSuite() {
        folder_ = new std::string(fixture::temp_folder("gguf_readers"));
        fixture::GgufBuilder b;
        // Chosen above 2147483647, the largest int32. Read as signed bits it becomes 4000000000 -
        // 4294967296 = -294967296, which several tests below expect.
        b.set_u32("k.u32", 4000000000u)
            .set_i32("k.i32", -7)
            .set_f32("k.f32", 0.25f)
            .set_bool("k.bool", true)
            .set_str("k.str", "café")
            .set_str("k.empty", "")
            .set_u8("k.u8", 3)
            .set_f64("k.f64", 1.5)
            .set_arr_str("k.strs", {"en", "de"})
            .set_arr_str("k.no_strs", {})
            .set_arr_i32("k.i32s", {1, -2, 3})
            .set_arr_i32("k.no_i32s", {})
            .set_arr_u32("k.u32s", {1, 2})
            .set_arr_u32("k.big_u32s", {4000000000u})
            .set_arr_f32("k.f32s", {0.5f});
        const std::string file = *folder_ + "/keys.gguf";
        b.write(file);
        // The first member is no_alloc and the second asks for no tensor context, so opening the
        // file reads its metadata alone.
        gguf_init_params params{true, nullptr};
        ctx_ = gguf_init_from_file(file.c_str(), params);
    }
    static void TearDownTestSuite() {
        gguf_free(ctx_);
        // The path is still needed here, so the string is deleted after the folder is removed.
        std::filesystem::remove_all(*folder_);
        delete folder_;
    }

    // Static because the suite's set-up is static, and so that lambdas without captures can use it
    // in the reader tables.
    static gguf_context* ctx_;
    static std::string* folder_;
};

gguf_context* GgufReadersTest::ctx_ = nullptr;
std::string* GgufReadersTest::folder_ = nullptr;

// Runs each low-level reader against keys of the right type, of a wrong type and missing. The
// result code is the whole report: the destination changes on kGgufRead and nothing is logged.
TEST_F(GgufReadersTest, StatusReaders) {
    ASSERT_NE(ctx_, nullptr);
    struct Case {
        const char* reader;
        const char* key;
        int32_t result;
    };
    // Each reader runs on its own destination, which must stay at its
    // sentinel unless the result is "read".
    const std::vector<std::function<int32_t(const char*, std::string*)>> readers = {
        [](const char* key, std::string* shown) {
            // The destination is shown as text after the call, so one table can hold the
            // expectations for readers of different types.
            std::string v = "sentinel";
            const int32_t r = auralis::gguf_get_str(ctx_, key, v);
            *shown = v;
            return r;
        },
        [](const char* key, std::string* shown) {
            uint32_t v = 99;
            const int32_t r = auralis::gguf_get_u32(ctx_, key, v);
            *shown = std::to_string(v);
            return r;
        },
        [](const char* key, std::string* shown) {
            int32_t v = 99;
            const int32_t r = auralis::gguf_get_int(ctx_, key, v);
            *shown = std::to_string(v);
            return r;
        },
        [](const char* key, std::string* shown) {
            float v = 99.0f;
            const int32_t r = auralis::gguf_get_f32(ctx_, key, v);
            *shown = std::to_string(v);
            return r;
        },
        [](const char* key, std::string* shown) {
            // An array is shown as its size and first element: {"en", "de"} gives "2:en", an empty
            // array gives "0", and an untouched destination gives "1:sentinel".
            std::vector<std::string> v = {"sentinel"};
            const int32_t r = auralis::gguf_get_str_array(ctx_, key, v);
            *shown = std::to_string(v.size()) + (v.empty() ? "" : ":" + v[0]);
            return r;
        },
        [](const char* key, std::string* shown) {
            // Shown in the same form, so {1, -2, 3} gives "3:1" and an untouched destination
            // "1:99".
            std::vector<int32_t> v = {99};
            const int32_t r = auralis::gguf_get_i32_array(ctx_, key, v);
            *shown = std::to_string(v.size()) + (v.empty() ? "" : ":" + std::to_string(v[0]));
            return r;
        },
    };
    // These are indexes into readers, so their order must follow the order of the lambdas above.
    enum { kStr, kU32, kInt, kF32, kStrs, kI32s };
    // Types are matched strictly: a u8 is not widened to u32, an f64 is not narrowed to f32, and
    // an array is not taken for a single value. The exception is the int reader, which also
    // accepts a u32 and keeps its bits. An empty string or array counts as read, not as absent.
    const struct {
        int reader;
        const char* key;
        int32_t result;
        const char* shown;
    } cases[] = {
        {kStr, "k.str", kGgufRead, "café"},
        {kStr, "k.empty", kGgufRead, ""},
        {kStr, "k.u32", kGgufWrongType, "sentinel"},
        {kStr, "k.strs", kGgufWrongType, "sentinel"},
        {kStr, "k.missing", kGgufAbsent, "sentinel"},
        {kU32, "k.u32", kGgufRead, "4000000000"},
        {kU32, "k.i32", kGgufWrongType, "99"},
        {kU32, "k.u8", kGgufWrongType, "99"},
        {kU32, "k.u32s", kGgufWrongType, "99"},
        {kU32, "k.missing", kGgufAbsent, "99"},
        {kInt, "k.i32", kGgufRead, "-7"},
        {kInt, "k.u32", kGgufRead, "-294967296"},  // bit for bit
        {kInt, "k.f32", kGgufWrongType, "99"},
        {kInt, "k.missing", kGgufAbsent, "99"},
        {kF32, "k.f32", kGgufRead, "0.250000"},
        {kF32, "k.f64", kGgufWrongType, "99.000000"},
        {kF32, "k.i32", kGgufWrongType, "99.000000"},
        {kStrs, "k.strs", kGgufRead, "2:en"},
        {kStrs, "k.no_strs", kGgufRead, "0"},
        {kStrs, "k.i32s", kGgufWrongType, "1:sentinel"},
        {kStrs, "k.str", kGgufWrongType, "1:sentinel"},
        {kStrs, "k.missing", kGgufAbsent, "1:sentinel"},
        {kI32s, "k.i32s", kGgufRead, "3:1"},
        {kI32s, "k.no_i32s", kGgufRead, "0"},
        {kI32s, "k.u32s", kGgufWrongType, "1:99"},
        {kI32s, "k.strs", kGgufWrongType, "1:99"},
        {kI32s, "k.i32", kGgufWrongType, "1:99"},
        {kI32s, "k.missing", kGgufAbsent, "1:99"},
    };
    log_capture::LogCapture log;
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(readers[c.reader](c.key, &shown), c.result) << c.reader << " " << c.key;
        EXPECT_EQ(shown, c.shown) << c.reader << " " << c.key;
    }
    // The capture spans the whole table, so one stray line from any row fails the test.
    EXPECT_TRUE(log.lines().empty()) << "status readers log nothing";
    std::string unused;
    // A null context counts as a file without the key, not as an error.
    EXPECT_EQ(auralis::gguf_get_str(nullptr, "k.str", unused), kGgufAbsent);
}

// An absent key gives the fallback with status OK, while a present key of the wrong type is an
// error and does not fall back. That way a badly written file is noticed instead of running on
// defaults.
TEST_F(GgufReadersTest, OptionalReaders) {
    log_capture::LogCapture log;
    bool flag = false;
    EXPECT_EQ(auralis::gguf_opt_bool(ctx_, "k.bool", "tagA", false, flag), AURALIS_STATUS_OK);
    EXPECT_TRUE(flag);
    // Set to the opposite of the fallback, so that the fallback being written can be seen.
    flag = true;
    EXPECT_EQ(auralis::gguf_opt_bool(ctx_, "k.missing", "tagA", false, flag), AURALIS_STATUS_OK);
    EXPECT_FALSE(flag);
    int32_t value = 5;
    EXPECT_EQ(auralis::gguf_opt_i32(ctx_, "k.i32", "tagA", 1, value), AURALIS_STATUS_OK);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(auralis::gguf_opt_i32(ctx_, "k.missing", "tagA", 12, value), AURALIS_STATUS_OK);
    EXPECT_EQ(value, 12);
    std::string text = "x";
    EXPECT_EQ(auralis::gguf_opt_str(ctx_, "k.missing", "tagA", "fallback", text), AURALIS_STATUS_OK);
    EXPECT_EQ(text, "fallback");
    // A key that is present but empty is a real value: the fallback is for absent keys.
    EXPECT_EQ(auralis::gguf_opt_str(ctx_, "k.empty", "tagA", "fallback", text), AURALIS_STATUS_OK);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log.lines().empty());

    // Wrong types: error line, destination untouched, status 4.
    value = 5;
    // Stricter than gguf_get_int, which accepts the same k.u32 key: this reader wants a signed
    // key.
    EXPECT_EQ(auralis::gguf_opt_i32(ctx_, "k.u32", "tagB", 1, value), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(log.has(auralis::kLogError, "tagB: optional KV \"k.u32\" has wrong type"));
    flag = false;
    // The fallback is true and the flag stays false, which shows that a refusal writes neither the
    // value nor the fallback.
    EXPECT_EQ(auralis::gguf_opt_bool(ctx_, "k.u8", "tagB", true, flag), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_FALSE(flag);
    text = "kept";
    EXPECT_EQ(auralis::gguf_opt_str(ctx_, "k.strs", "tagB", "fallback", text), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(text, "kept");
    // Three refusals, one line each.
    EXPECT_EQ(log.lines().size(), 3u);
}

// A required key has no fallback, so a missing key and a key of the wrong type end in the same
// status and the same message.
TEST_F(GgufReadersTest, RequiredReaders) {
    log_capture::LogCapture log;
    float f = 0.0f;
    EXPECT_EQ(auralis::gguf_req_f32(ctx_, "k.f32", "tagC", f), AURALIS_STATUS_OK);
    // 0.25 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(f, 0.25f);
    std::string text;
    EXPECT_EQ(auralis::gguf_req_str(ctx_, "k.str", "tagC", text), AURALIS_STATUS_OK);
    EXPECT_EQ(text, "café");
    uint32_t u = 0;
    EXPECT_EQ(auralis::gguf_req_u32(ctx_, "k.u32", "tagC", u), AURALIS_STATUS_OK);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_TRUE(log.lines().empty());

    // Each entry pairs the key expected in the message with a call that must fail on it. The
    // lambdas capture the locals by reference and run within this test.
    const struct {
        const char* key;
        std::function<auralis_status()> read;
    } failing[] = {
        {"k.missing", [&] { return auralis::gguf_req_f32(ctx_, "k.missing", "tagC", f); }},
        {"k.f64", [&] { return auralis::gguf_req_f32(ctx_, "k.f64", "tagC", f); }},
        {"k.u32", [&] { return auralis::gguf_req_str(ctx_, "k.u32", "tagC", text); }},
        {"k.i32", [&] { return auralis::gguf_req_u32(ctx_, "k.i32", "tagC", u); }},
    };
    for (const auto& c : failing) {
        // Emptied before each call, so a line left by the case before cannot satisfy the check.
        log.clear();
        EXPECT_EQ(c.read(), AURALIS_STATUS_GGUF_LOAD_ERROR) << c.key;
        EXPECT_TRUE(
            log.has(auralis::kLogError, std::string("tagC: required KV \"") + c.key + "\" missing or wrong type"))
            << c.key;
    }
}

// These readers follow the same rules for fallbacks and refusals as the optional ones, but log a
// shorter line: the key has no quotes and is not called optional.
TEST_F(GgufReadersTest, ShortMessageReaders) {
    log_capture::LogCapture log;
    float f = 9.0f;
    EXPECT_EQ(auralis::kv_get_f32(ctx_, "k.f32", "tagD", 1.0f, f), AURALIS_STATUS_OK);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(auralis::kv_get_f32(ctx_, "k.missing", "tagD", 1.0f, f), AURALIS_STATUS_OK);
    EXPECT_EQ(f, 1.0f);
    int32_t n = 9;
    // Reads an unsigned key into a signed destination without a range check, so a value past int32
    // turns negative. gguf_req_i32 refuses such a value instead.
    EXPECT_EQ(auralis::gguf_opt_u32(ctx_, "k.u32", "tagD", 1, n), AURALIS_STATUS_OK);
    EXPECT_EQ(n, static_cast<int32_t>(4000000000u)) << "stored bit for bit";
    EXPECT_EQ(auralis::gguf_opt_u32(ctx_, "k.missing", "tagD", 12, n), AURALIS_STATUS_OK);
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(log.lines().empty());

    // Set to 9, which is neither the fallback of 1 nor a stored value, so either one being written
    // would show.
    f = 9.0f;
    EXPECT_EQ(auralis::kv_get_f32(ctx_, "k.f64", "tagD", 1.0f, f), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(f, 9.0f);
    EXPECT_TRUE(log.has(auralis::kLogError, "tagD: KV k.f64 has wrong type"));
    n = 9;
    // The key must be stored unsigned, although the destination is signed: k.i32 is refused.
    EXPECT_EQ(auralis::gguf_opt_u32(ctx_, "k.i32", "tagD", 1, n), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(n, 9);
    EXPECT_TRUE(log.has(auralis::kLogError, "tagD: KV k.i32 has wrong type"));
}

// The array reader accepts u32 and i32 elements alike, and tells apart a missing key, a value that
// is no array and an array of another element type.
TEST_F(GgufReadersTest, RequiredIntegerArrays) {
    // The number in "got 8" is the element type's GGUF code: 8 is a string and 6 a 32-bit float.
    // The row with 4000000000 shows that unsigned elements keep their bits and are not
    // range-checked.
    const struct {
        const char* key;
        auralis_status status;
        std::vector<int32_t> values;  // when read
        const char* message;          // when refused
    } cases[] = {
        {"k.i32s", AURALIS_STATUS_OK, {1, -2, 3}, nullptr},
        {"k.big_u32s", AURALIS_STATUS_OK, {static_cast<int32_t>(4000000000u)}, nullptr},
        {"k.no_i32s", AURALIS_STATUS_OK, {}, nullptr},
        {"k.missing", AURALIS_STATUS_GGUF_LOAD_ERROR, {}, "tagE: missing required KV k.missing"},
        {"k.u32", AURALIS_STATUS_GGUF_LOAD_ERROR, {}, "tagE: KV k.u32 is not an array"},
        {"k.strs", AURALIS_STATUS_GGUF_LOAD_ERROR, {}, "tagE: KV k.strs array element type is not u32/i32 (got 8)"},
        {"k.f32s", AURALIS_STATUS_GGUF_LOAD_ERROR, {}, "tagE: KV k.f32s array element type is not u32/i32 (got 6)"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        // Filled beforehand to show two things: a successful read replaces the contents, even with
        // an empty array, and a refusal leaves them alone.
        std::vector<int32_t> out{42, 43};
        EXPECT_EQ(auralis::gguf_read_int_array(ctx_, c.key, "tagE", out), c.status) << c.key;
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(out, c.values) << c.key;
            EXPECT_TRUE(log.lines().empty()) << c.key;
        } else {
            EXPECT_EQ(out, (std::vector<int32_t>{42, 43})) << c.key << ": a refusal leaves the vector";
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.key << ": " << log.all();
        }
    }
    std::vector<int32_t> out;
    // A null context is an invalid argument here, unlike in gguf_get_str, which reports the key as
    // absent.
    EXPECT_EQ(auralis::gguf_read_int_array(nullptr, "k.i32s", "tagE", out), AURALIS_STATUS_INVALID_ARGUMENT);
}

// The signed required reader takes the unsigned keys model files store
// sizes in, and refuses what does not fit an int32 instead of wrapping it.
TEST(GgufRequiredSigned, ReadsUnsignedKeysThatFitAndRefusesTheRest) {
    const std::string folder = fixture::temp_folder("gguf_req_i32");
    fixture::GgufBuilder b;
    // The two large values sit on either side of the limit: 2147483647 is the largest int32 and
    // 2147483648 is one more.
    b.set_u32("k.size", 7).set_u32("k.max", 2147483647u).set_u32("k.huge", 2147483648u).set_i32("k.signed", 5);
    const std::string file = folder + "/keys.gguf";
    b.write(file);
    gguf_context* ctx = gguf_init_from_file(file.c_str(), gguf_init_params{true, nullptr});
    ASSERT_NE(ctx, nullptr);
    log_capture::LogCapture log;
    int32_t v = -1;
    EXPECT_EQ(auralis::gguf_req_i32(ctx, "k.size", "tagD", v), AURALIS_STATUS_OK);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(auralis::gguf_req_i32(ctx, "k.max", "tagD", v), AURALIS_STATUS_OK);
    EXPECT_EQ(v, 2147483647);
    EXPECT_TRUE(log.lines().empty());
    // A value that does not fit has a message of its own, with the number in it. A signed key is
    // refused as a wrong type even though its value 5 would fit.
    const struct {
        const char* key;
        const char* message;
    } refused[] = {
        {"k.huge", "tagD: required KV \"k.huge\" value 2147483648 does not fit a signed 32-bit integer"},
        {"k.signed", "tagD: required KV \"k.signed\" missing or wrong type"},
        {"k.missing", "tagD: required KV \"k.missing\" missing or wrong type"},
    };
    for (const auto& c : refused) {
        log.clear();
        // Reset for each case, so that a write during a refusal would show.
        v = 11;
        EXPECT_EQ(auralis::gguf_req_i32(ctx, c.key, "tagD", v), AURALIS_STATUS_GGUF_LOAD_ERROR) << c.key;
        EXPECT_EQ(v, 11) << c.key;
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.key;
    }
    gguf_free(ctx);
    std::filesystem::remove_all(folder);
}

// The table reader: each key read as the file stores it, checked against
// its range before its field changes, a fallback for an absent optional key,
// and one line naming the key for the first refusal.
TEST_F(GgufReadersTest, RangedKeyTables) {
    using auralis::optional;
    using auralis::RangedKey;
    using auralis::Stored;
    // The bounds are inclusive, and the text is what a refusal calls the value in its message. The
    // range holds -7 and the elements of k.i32s, but not 4000000000.
    static constexpr auralis::ValueRange kSmall{-10.0, 10.0, "a small number"};
    // The starting values differ from what the cases expect to read, so a field that was never
    // written fails its check.
    struct Fields {
        int32_t n = 99;
        float f = 9.0f;
        bool b = false;
        std::string text = "kept";
        std::vector<int32_t> list{42};
    };
    // A case has either a message, when the key must be refused, or a holds check, when it must be
    // read. The other member is null.
    const struct {
        const char* what;
        // A function and not a ready key, because a RangedKey points at the field it fills and
        // each case has its own Fields.
        std::function<RangedKey(Fields&)> key;
        const char* message;  // null: read
        std::function<bool(const Fields&)> holds;
    } cases[] = {
        {"a signed value",
         [](Fields& f) {
             return RangedKey{"k.i32", &f.n, kSmall, Stored::kSigned};
         },
         nullptr, [](const Fields& f) { return f.n == -7; }},
        {"either type",
         [](Fields& f) {
             return RangedKey{"k.i32", &f.n, kSmall, Stored::kEither};
         },
         nullptr, [](const Fields& f) { return f.n == -7; }},
        {"an unsigned value kept bit for bit",
         [](Fields& f) {
             // The range applies to the signed value after the bits are reinterpreted. 4000000000
             // becomes -294967296, which is exactly the lower bound and so passes.
             return RangedKey{"k.u32", &f.n, {-294967296.0, 0.0, "x"}, Stored::kUnsignedBits};
         },
         nullptr, [](const Fields& f) { return f.n == static_cast<int32_t>(4000000000u); }},
        {"an unsigned value past its range",
         [](Fields& f) {
             // The stored value is tested before it is narrowed, so the message shows 4000000000
             // and not the negative number its bits would make.
             return RangedKey{"k.u32", &f.n, auralis::kCount};
         },
         "tagR: k.u32 is 4000000000; a count must be within [0, 65536]", nullptr},
        {"an unsigned value past 32 signed bits",
         [](Fields& f) {
             // The range would admit 4000000000, but the field is an int32. The upper bound is
             // therefore cut to 2147483647, and the message gives that bound instead of 5e9.
             return RangedKey{"k.u32", &f.n, {0.0, 5e9, "a wide count"}};
         },
         "tagR: k.u32 is 4000000000; a wide count must be within [0, 2147483647]", nullptr},
        {"a signed key of the wrong type",
         [](Fields& f) {
             return RangedKey{"k.u32", &f.n, kSmall, Stored::kSigned};
         },
         "tagR: required KV \"k.u32\" missing or wrong type", nullptr},
        {"a missing key",
         [](Fields& f) {
             // A plain pointer makes the key required, while one wrapped in optional() has a
             // fallback.
             return RangedKey{"k.missing", &f.f, kSmall};
         },
         "tagR: required KV \"k.missing\" missing or wrong type", nullptr},
        {"a real",
         [](Fields& f) {
             return RangedKey{"k.f32", &f.f, auralis::kEpsilon};
         },
         nullptr, [](const Fields& f) { return f.f == 0.25f; }},
        {"a real past its range",
         [](Fields& f) {
             // For a real, the message also asks for a finite value.
             return RangedKey{"k.f32", &f.f, {1.0, 2.0, "a gain"}};
         },
         "tagR: k.f32 is 0.25; a gain must be finite and within [1, 2]", nullptr},
        {"an absent optional number",
         [](Fields& f) {
             return RangedKey{"k.missing", optional(&f.n, -1), kSmall};
         },
         nullptr, [](const Fields& f) { return f.n == -1; }},
        {"an optional number of another type",
         [](Fields& f) {
             // Being optional covers an absent key and not one of another type, as with the
             // gguf_opt readers.
             return RangedKey{"k.f32", optional(&f.n, -1), kSmall};
         },
         "tagR: optional KV \"k.f32\" has wrong type", nullptr},
        {"another type counted as absent",
         [](Fields& f) {
             // The third member being true changes that rule: a key of another type is treated as
             // absent, so the field gets the fallback 3 and nothing is logged.
             return RangedKey{"k.f32", auralis::Optional<int32_t>{&f.n, 3, true}, kSmall};
         },
         nullptr, [](const Fields& f) { return f.n == 3; }},
        {"a flag",
         [](Fields& f) {
             // Flags and texts are declared without a range, while a number without one is refused
             // in the last case.
             return RangedKey{"k.bool", optional(&f.b, false)};
         },
         nullptr, [](const Fields& f) { return f.b; }},
        {"an absent text",
         [](Fields& f) {
             return RangedKey{"k.missing", optional(&f.text, "none")};
         },
         nullptr, [](const Fields& f) { return f.text == "none"; }},
        {"a text",
         [](Fields& f) {
             return RangedKey{"k.str", &f.text};
         },
         nullptr, [](const Fields& f) { return f.text == "café"; }},
        {"an array",
         [](Fields& f) {
             // The range is applied to the elements: 1, -2 and 3 each lie within [-10, 10].
             return RangedKey{"k.i32s", &f.list, kSmall};
         },
         nullptr,
         [](const Fields& f) {
             return f.list == std::vector<int32_t>{1, -2, 3};
         }},
        {"an array element past its range",
         [](Fields& f) {
             // Element 0 is 1 and passes, then element 1 is -2 and is refused. The message gives
             // the index, counted from 0, and the field keeps its old list although the first
             // element was valid.
             return RangedKey{"k.i32s", &f.list, auralis::kCount};
         },
         "tagR: k.i32s[1] is -2; a count must be within [0, 65536]", nullptr},
        {"an unsigned array read as signed",
         [](Fields& f) {
             // An array key with no Stored argument expects signed elements, so k.u32s is refused
             // here and accepted with kEither in the next case.
             return RangedKey{"k.u32s", &f.list, kSmall};
         },
         "tagR: required KV \"k.u32s\" missing or wrong type", nullptr},
        {"an unsigned array of either type",
         [](Fields& f) {
             return RangedKey{"k.u32s", &f.list, kSmall, Stored::kEither};
         },
         nullptr,
         [](const Fields& f) {
             return f.list == std::vector<int32_t>{1, 2};
         }},
        {"an absent optional array",
         [](Fields& f) {
             return RangedKey{"k.missing", optional(&f.list, std::vector<int32_t>{-1}), kSmall};
         },
         nullptr, [](const Fields& f) { return f.list == std::vector<int32_t>{-1}; }},
        {"a number without a range",
         [](Fields& f) {
             // Leaving a number unchecked is treated as an error in the table itself, so a
             // forgotten range shows up at the first load.
             return RangedKey{"k.i32", &f.n, auralis::kNoRange};
         },
         "tagR: k.i32 declares no range", nullptr},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        Fields fields;
        // The key holds a pointer into fields, so fields must stay alive until the read is done.
        const RangedKey key = c.key(fields);
        const auralis_status status = auralis::read_ranged_keys(ctx_, "tagR", {key});
        if (c.message == nullptr) {
            EXPECT_EQ(status, AURALIS_STATUS_OK) << c.what << ": " << log.all();
            // Reached just for cases without a message. The refusal cases have an empty holds, and
            // calling an empty std::function throws.
            EXPECT_TRUE(c.holds(fields)) << c.what;
        } else {
            EXPECT_EQ(status, AURALIS_STATUS_GGUF_LOAD_ERROR) << c.what;
            // Compares the whole log, so a second line or a different wording fails too.
            EXPECT_EQ(log.all(), std::string(c.message) + "\n") << c.what;
            // A fresh set of starting values to compare with. The number, the real and the list
            // are the fields that the refusal cases point at.
            const Fields untouched;
            EXPECT_TRUE(fields.n == untouched.n && fields.f == untouched.f && fields.list == untouched.list) << c.what;
        }
    }
}

// ---- Model-level readers -------------------------------------------------

class ModelReadersTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("model_readers"); }
    void TearDown() override {
        // A test that fails before opening a file leaves the pointer null.
        if (ctx_ != nullptr) gguf_free(ctx_);
        std::filesystem::remove_all(folder_);
    }
    // Writes the keys to one fixed file name and opens it. ctx_ is overwritten, so a caller that
    // opens a second file must free the first context before.
    gguf_context* open(const std::function<void(fixture::GgufBuilder&)>& keys) {
        fixture::GgufBuilder b;
        keys(b);
        const std::string file = folder_ + "/m.gguf";
        b.write(file);
        gguf_init_params params{true, nullptr};
        ctx_ = gguf_init_from_file(file.c_str(), params);
        return ctx_;
    }
    std::string folder_;
    gguf_context* ctx_ = nullptr;
};

TEST_F(ModelReadersTest, CapabilityFlags) {
    auralis_capabilities caps{};
    caps.lang_detect = true;  // set by the loader, no key: stays
    ASSERT_NE(open([](fixture::GgufBuilder& b) {
                  b.set_bool("stt.capability.translate", true).set_bool("stt.capability.streaming", false);
              }),
              nullptr);
    // Set to true so that the false in the file is seen to overwrite it: a key that is present
    // wins in both directions.
    caps.streaming = true;
    EXPECT_EQ(auralis::read_capability_flags(ctx_, &caps), AURALIS_STATUS_OK);
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(auralis::read_capability_flags(nullptr, &caps), AURALIS_STATUS_INVALID_ARGUMENT);
}

// An integer 1 is not taken as true. The first bad flag ends the reading with one error line.
TEST_F(ModelReadersTest, CapabilityFlagOfWrongTypeFailsWithItsLineAndStops) {
    ASSERT_NE(open([](fixture::GgufBuilder& b) {
                  b.set_u32("stt.capability.translate", 1).set_bool("stt.capability.lang_detect", true);
              }),
              nullptr);
    log_capture::LogCapture log;
    // Starts with each flag false. lang_detect is true in the file, so it would be set here if
    // reading went on after translate.
    auralis_capabilities caps{};
    EXPECT_EQ(auralis::read_capability_flags(ctx_, &caps), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_FALSE(caps.lang_detect) << "keys after the bad one are not read";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
    EXPECT_EQ(log.lines()[0].text, "auralis_model_load_file: stt.capability.translate is not a boolean");
}

// The two language lists reach the model as C strings with a count in its capabilities, and the
// translation pairs as a vector of strings on the model.
TEST_F(ModelReadersTest, LanguageLists) {
    ASSERT_NE(open([](fixture::GgufBuilder& b) {
                  b.set_arr_str("general.languages", {"en", "de", "fr"})
                      .set_arr_str("stt.translation.target_languages", {"es"})
                      .set_arr_str("stt.translation.pairs", {"en>es"});
              }),
              nullptr);
    auralis_model model;
    EXPECT_EQ(auralis::read_language_lists(ctx_, &model), AURALIS_STATUS_OK);
    // The count is asserted first, because the lines below index into the list.
    ASSERT_EQ(model.caps.n_languages, 3);
    EXPECT_STREQ(model.caps.languages[0], "en");
    EXPECT_STREQ(model.caps.languages[2], "fr");
    ASSERT_EQ(model.caps.n_target_languages, 1);
    EXPECT_STREQ(model.caps.target_languages[0], "es");
    EXPECT_EQ(model.translation_pairs, std::vector<std::string>{"en>es"});
    EXPECT_EQ(auralis::read_language_lists(nullptr, &model), AURALIS_STATUS_INVALID_ARGUMENT);
}

// Each model starts with one language and one target, as a loader would have set them. An expected
// count of 1 therefore means the list was kept.
TEST_F(ModelReadersTest, LanguageListEdgeCases) {
    struct Case {
        const char* what;
        std::function<void(fixture::GgufBuilder&)> keys;
        auralis_status status;
        int32_t n_languages;
        bool languages_null;
        int32_t n_targets;
        const char* line;  // the refusal's one error line, or "" for none
    };
    // A present but empty list clears the loader's: the count is 0 and the pointer null. In the
    // third case the file also has two valid targets, yet 1 is expected, because reading stops at
    // the refused language list. In the last case the languages stay at 1 since the file has no
    // key for them.
    const Case cases[] = {
        {"empty list", [](fixture::GgufBuilder& b) { b.set_arr_str("general.languages", {}); }, AURALIS_STATUS_OK, 0,
         true, 1, ""},
        {"absent keys keep the loader's lists", [](fixture::GgufBuilder& b) { b.set_u32("other", 1); },
         AURALIS_STATUS_OK, 1, false, 1, ""},
        {"integers as languages",
         [](fixture::GgufBuilder& b) {
             b.set_arr_i32("general.languages", {1, 2}).set_arr_str("stt.translation.target_languages", {"a", "b"});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, 1, false, 1,
         "auralis_model_load_file: general.languages is not a string array"},
        {"a string as targets", [](fixture::GgufBuilder& b) { b.set_str("stt.translation.target_languages", "de"); },
         AURALIS_STATUS_GGUF_LOAD_ERROR, 1, false, 1,
         "auralis_model_load_file: stt.translation.target_languages is not a string array"},
    };
    for (const Case& c : cases) {
        // open() overwrites the pointer, so the context of the case before is freed here. It is
        // also set to null, which keeps TearDown from freeing it a second time.
        if (ctx_ != nullptr) gguf_free(ctx_);
        ctx_ = nullptr;
        ASSERT_NE(open(c.keys), nullptr) << c.what;
        auralis_model model;
        auralis::set_model_languages(&model, {"xx"});
        auralis::set_model_target_languages(&model, {"yy"});
        // Created after the two lists are set, so the lines it counts come from the reader.
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::read_language_lists(ctx_, &model), c.status) << c.what;
        if (*c.line == '\0') {
            EXPECT_TRUE(log.lines().empty()) << c.what;
        } else {
            // Asserted before the first line is indexed. One refusal must give exactly one line.
            ASSERT_EQ(log.lines().size(), 1u) << c.what;
            EXPECT_EQ(log.lines()[0].text, c.line) << c.what;
        }
        // Checked after refusals as well, so a failed read must leave the loader's lists as they
        // were.
        EXPECT_EQ(model.caps.n_languages, c.n_languages) << c.what;
        EXPECT_EQ(model.caps.languages == nullptr, c.languages_null) << c.what;
        EXPECT_EQ(model.caps.n_target_languages, c.n_targets) << c.what;
    }
}

}  // namespace
