// The legacy Silero VAD file: every format problem refused with the one
// message, records in any order, the head bias without dimensions, F16 data
// widened, non-finite values refused, and a loaded file that runs exactly as
// the GGUF file of the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad_model.h"
#include "log_capture.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"
#include "silero_vad_fixture.h"

namespace {

using silero_fixture::kShipped;
using silero_fixture::LegacyRecord;

// Legacy files are built in memory from one set of shipped-size weights, written to a temporary
// folder and loaded through the public API. The refusal test applies one edit at a time to a fresh
// set of records and expects the same status and log message. The loading tests run the file and
// compare its probabilities with those of a GGUF file of the same weights, or look at the loaded
// tensors directly. The shared weights are not modified; edits work on copies.
constexpr const char* kInvalid = "silero_vad: invalid or unsupported Silero .bin";

// The shipped-size weights, written once for every test of the program.
const silero_fixture::Weights& shipped_weights() {
    static const silero_fixture::Weights weights = silero_fixture::random_weights(kShipped, 31);
    return weights;
}

class SileroVadLegacy : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("silero_vad_legacy"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Calls that keep the default name write to the same path, so such a file has to be loaded
    // before the next one is written.
    std::string write(const fixture::ByteWriter& bytes, const std::string& name = "vad.bin") {
        const std::string path = folder_ + "/" + name;
        bytes.write(path);
        return path;
    }

    // Uses EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
    // A failed load therefore gives an empty vector, which the caller has to tell apart from a
    // result.
    std::vector<float> probabilities(const std::string& path, const std::vector<float>& pcm) {
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK) << path;
        if (model == nullptr) return {};
        auralis_vad_session* session = nullptr;
        EXPECT_EQ(auralis::open_role_session(model, {.n_threads = 2}, &session), AURALIS_STATUS_OK);
        // One probability for each shipped frame of 512 samples; a remainder shorter than a frame
        // is not processed.
        std::vector<float> probs(pcm.size() / 512);
        EXPECT_EQ(model->ops->vad_ops->process(session, pcm.data(), int64_t(probs.size()), probs.data()),
                  AURALIS_STATUS_OK);
        auralis::free_role_session(session);
        auralis_model_free(model);
        return probs;
    }

    std::string folder_;
};

// Returns a new copy on each call, so what one case edits is not seen by the next.
std::vector<LegacyRecord> records() { return silero_fixture::legacy_records(shipped_weights()); }

// Finds a record by name for edits that should not depend on its position. The reference points
// into the vector and is valid until that is resized. A missing name throws.
LegacyRecord& row(std::vector<LegacyRecord>& rs, const std::string& legacy_name) {
    for (LegacyRecord& r : rs) {
        if (r.name == legacy_name) return r;
    }
    throw std::invalid_argument(legacy_name);
}

TEST_F(SileroVadLegacy, RefusesEveryFormatProblem) {
    using Edit = std::function<fixture::ByteWriter()>;
    // Returns a function, so a case's file is built when its turn comes and not while the table is
    // set up. The change is captured by value, because the parameter is gone by the time the
    // function runs.
    auto with = [](const std::function<void(std::vector<LegacyRecord>&)>& change) {
        return [change] {
            std::vector<LegacyRecord> rs = records();
            change(rs);
            return silero_fixture::legacy_file(rs);
        };
    };
    // The records stay intact here, so only the version or the header can be the reason for a
    // refusal.
    auto with_header = [](std::vector<uint32_t> version, std::vector<uint32_t> header) {
        return [version, header] { return silero_fixture::legacy_file(records(), version, header); };
    };
    std::vector<uint32_t> header_256 = silero_fixture::legacy_header_values();
    header_256[0] = 256;
    // Indices count in file order: 0 and 1 are the weight and bias of the first convolution, 2 and
    // 3 those of the second, and the last is the basis. Dropping one value of that last record
    // leaves the file 4 bytes short. The infinity comes from the conversion: 1e6 is above 65504,
    // the largest finite half.
    const struct {
        const char* what;
        Edit file;
    } cases[] = {
        {"version 6.1.0", with_header({6, 1, 0}, silero_fixture::legacy_header_values())},
        {"version 5.1.0", with_header({5, 1, 0}, silero_fixture::legacy_header_values())},
        {"version 6.2.1", with_header({6, 2, 1}, silero_fixture::legacy_header_values())},
        {"frame 256 in the header", with_header({6, 2, 0}, header_256)},
        {"header cut short", [] { return fixture::legacy_silero_prefix().u32(6).u32(2); }},
        {"name one byte longer", with([](auto& rs) { rs[3].name += "x"; })},
        {"unknown name", with([](auto& rs) { rs[0].name = "_model.encoder.9.reparam_conv.weight"; })},
        {"bias_ih twice, bias_hh missing",
         with([](auto& rs) { row(rs, "_model.decoder.rnn.bias_hh") = row(rs, "_model.decoder.rnn.bias_ih"); })},
        {"a missing record", with([](auto& rs) { rs.pop_back(); })},
        {"a sixteenth record", with([](auto& rs) { rs.push_back(rs[1]); })},
        {"n_dims 4", with([](auto& rs) { rs[1].n_dims = 4, rs[1].dims.push_back(1); })},
        {"n_dims of another row", with([](auto& rs) { rs[1].n_dims = 2, rs[1].dims.push_back(1); })},
        {"a vector record without dimensions", with([](auto& rs) {
             // One value is kept, which is what a record without dimensions holds, so the byte
             // layout stays consistent. The form is accepted for the head bias but must be refused
             // for this row.
             LegacyRecord& bias = row(rs, "_model.encoder.0.reparam_conv.bias");
             bias.n_dims = 0, bias.dims.clear(), bias.values.resize(1);
         })},
        {"name length 0", with([](auto& rs) { rs[1].name.clear(); })},
        {"name length 129", with([](auto& rs) { rs[1].name = std::string(129, 'a'); })},
        {"ftype 2", with([](auto& rs) { rs[1].ftype = 2; })},
        {"a dimension off by one", with([](auto& rs) { rs[0].dims[1] = 128; })},
        {"data past the end", with([](auto& rs) { rs.back().values.pop_back(); })},
        {"a NaN", with([](auto& rs) { rs[4].values[7] = std::numeric_limits<float>::quiet_NaN(); })},
        {"an infinity in F16", with([](auto& rs) { rs[2].ftype = 1, rs[2].values[0] = 1e6f; })},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the message must come from this load and not from an
        // earlier one.
        log_capture::LogCapture log;
        auralis_model* model = nullptr;
        const std::string path = write(c.file());
        EXPECT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_TRUE(log.has(auralis::kLogError, kInvalid)) << c.what << "\n" << log.all();
    }
    // Four stray bytes after the last record.
    fixture::ByteWriter stray = silero_fixture::legacy_file(records());
    // The records before it are all valid, so the refusal must come from what follows them.
    stray.u32(0);
    auralis_model* model = nullptr;
    const std::string path = write(stray);
    EXPECT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_GGUF_LOAD_ERROR);
}

// The same weights in file order, in reverse order, with F16 records and as
// GGUF give the same model.
TEST_F(SileroVadLegacy, LoadsLikeTheGgufFile) {
    const std::vector<float> pcm = silero_fixture::test_pcm(512 * 12);
    const std::string gguf = folder_ + "/vad.gguf";
    silero_fixture::gguf_spec(kShipped, shipped_weights()).write(gguf);
    const std::vector<float> want = probabilities(gguf, pcm);
    // Needed before the comparisons: a failed load gives an empty vector, and two empty vectors
    // would compare as equal.
    ASSERT_EQ(want.size(), 12u);

    std::vector<LegacyRecord> reversed = records();
    // Puts the basis first and each bias before its weight, so a loader that went by position
    // would mix them up.
    std::reverse(reversed.begin(), reversed.end());
    // Compared exactly and not within a tolerance: the same floats must reach the network,
    // whichever file they came from.
    EXPECT_EQ(probabilities(write(silero_fixture::legacy_file(records()), "in_order.bin"), pcm), want);
    EXPECT_EQ(probabilities(write(silero_fixture::legacy_file(reversed), "reversed.bin"), pcm), want);

    auralis_model* model = nullptr;
    ASSERT_EQ(
        auralis_model_load_file(write(silero_fixture::legacy_file(records(), {5, 1, 2})).c_str(), nullptr, &model),
        AURALIS_STATUS_OK);
    // The variant's name is made from the version numbers in the file, here 5.1.2, which is
    // accepted alongside the default 6.2.0.
    EXPECT_EQ(model->variant, "silero-vad-v5.1.2");
    EXPECT_EQ(model->metadata.at("general.version"), "5.1.2");
    EXPECT_EQ(model->metadata.at("general.architecture"), "silero_vad");
    EXPECT_EQ(model->roles, uint32_t(AURALIS_ROLE_VAD));
    EXPECT_EQ(model->backend_name, "CPU");
    auralis_model_free(model);
    ASSERT_EQ(auralis_model_load_file(write(silero_fixture::legacy_file(records())).c_str(), nullptr, &model),
              AURALIS_STATUS_OK);
    EXPECT_EQ(model->variant, "silero-vad-v6.2.0");
    EXPECT_EQ(model->metadata.at("stt.variant"), "silero-vad-v6.2.0");
    auralis_model_free(model);
}

// F16 records are widened: the model holds exactly the half values.
TEST_F(SileroVadLegacy, WidensHalfPrecisionRecords) {
    std::vector<LegacyRecord> halves = records();
    // Changing the type is enough, since legacy_file converts the values as it writes them.
    for (LegacyRecord& r : halves) r.ftype = 1;
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(write(silero_fixture::legacy_file(halves)).c_str(), nullptr, &model),
              AURALIS_STATUS_OK);
    // The public handle is the base of the architecture's own model type, and the cast gives
    // access to its tensors.
    const auto& m = *static_cast<const auralis::silero_vad::Model*>(model);
    for (const char* name : {"enc.1.conv.weight", "lstm.weight_hh", "head.bias", "frontend.stft_basis"}) {
        // Tensors are looked up by their model names, although the file used the legacy ones.
        const ggml_tensor* t = ggml_get_tensor(m.weight_ctx, name);
        std::vector<float> got;
        auralis::silero_vad::tensor_to_host(got, t);
        // The expected values go from float to half and back, so the check is exact: 0.1, for
        // example, becomes 0.09997559.
        EXPECT_EQ(got, fixture::round_trip(GGML_TYPE_F16, shipped_weights()[name])) << name;
    }
    // The file stores the basis as [256, 1, 258]; in the model the middle dimension is gone and
    // the 258 rows are the second one.
    EXPECT_EQ(ggml_get_tensor(m.weight_ctx, "frontend.stft_basis")->ne[1], 258);
    auralis_model_free(model);
}

}  // namespace
