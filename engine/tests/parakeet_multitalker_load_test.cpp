// Loading a Parakeet file that embeds a Sortformer diarizer: the diarizer is
// bound only when the file's flag says so, under its tensor-name prefix,
// with its frames checked against the encoder's; a bound diarizer brings its
// folded batch norms, its own front end and the diarization feature bit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

using parakeet_fixture::ParakeetFile;
using parakeet_multitalker_fixture::Diarizer;
using parakeet_multitalker_fixture::with_embedded_diarizer;

// Writes model files into a temporary folder and loads them on the CPU. The fixture owns the
// loaded models until it is destroyed, so a test may keep the pointer that load() hands out for
// its whole body.
class ParakeetMultitalkerLoad : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_multitalker_load"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Gives back the loader's status instead of asserting on it, so the same helper serves good
    // files and refused ones. When given, out is overwritten in both cases: a loader that leaves
    // model null gives a null *out.
    auralis_status load(const ParakeetFile& file, const auralis::ParakeetModel** out = nullptr) {
        // The counter gives every load a path of its own (m0.gguf, m1.gguf), so a second load in a
        // test never overwrites the file of a model that is still held.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        file.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        auralis_model* model = nullptr;
        const auralis_status status = auralis_model_load_file(path.c_str(), &params, &model);
        // Ownership passes to the fixture here; the pointer stored in out below is only borrowed
        // and must not be freed by the test.
        if (model != nullptr) models_.emplace_back(model, auralis_model_free);
        // The cast is unchecked and relies on the argument being a Parakeet file.
        if (out != nullptr) *out = static_cast<const auralis::ParakeetModel*>(model);
        return status;
    }

    std::string folder_;
    int count_ = 0;
    std::vector<std::unique_ptr<auralis_model, void (*)(auralis_model*)>> models_;
};

ParakeetFile plain() { return parakeet_fixture::make_parakeet_file(parakeet_fixture::Options{}); }

// The diarizer's keys and tensors are in the file in all three cases; only the flag differs. Their
// mere presence must therefore bind nothing.
TEST_F(ParakeetMultitalkerLoad, TheFlagAloneDecidesWhetherTheDiarizerIsBound) {
    struct Case {
        const char* name;
        // Empty means that the key is not written at all, which is a different file from one that
        // holds false.
        std::optional<bool> flag;
        bool bound;
    };
    const Case cases[] = {
        {"flag absent", std::nullopt, false}, {"flag false", false, false}, {"flag true", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFile f = with_embedded_diarizer(plain());
        // with_embedded_diarizer has already set the flag to true, so it has to be erased before
        // the case's own value goes in; otherwise the absent case would test true.
        f.keys.erase("stt.parakeet.diarizer.embedded");
        if (c.flag) f.keys["stt.parakeet.diarizer.embedded"] = *c.flag;
        const auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->embeds_diarizer(), c.bound);
        EXPECT_EQ(m->diarizer_frontend != nullptr, c.bound);
        EXPECT_EQ(m->diarizer_fold_buffer != nullptr, c.bound);
        EXPECT_EQ((m->features & AURALIS_FEATURE_DIARIZATION) != 0, c.bound);
        // The diarizer pointer is followed only when binding is expected. The numbers are those of
        // the fixture's default tiny geometry.
        if (c.bound) {
            EXPECT_EQ(m->diarizer->hparams.max_speakers, 4);
            EXPECT_EQ(m->diarizer->encoder.blocks.size(), 1u);
            EXPECT_EQ(m->diarizer->head.blocks.size(), 1u);
        }
    }
}

// Each file loads intact first, so the later failure can only come from the one tensor removed.
// The error must name that tensor with its prefix, which shows the name the loader really looked
// up.
TEST_F(ParakeetMultitalkerLoad, TensorsAreLookedUpBehindThePrefix) {
    struct Case {
        const char* name;
        Diarizer diarizer;
        const char* first_tensor;
    };
    // The default case writes no prefix key, so the loader's own fallback has to equal the
    // fixture's "sortformer." prefix. The explicit case writes the key and renames the tensors to
    // match; its empty biases leave the speaker head as generated.
    const Case cases[] = {
        {"default prefix", Diarizer{}, "sortformer.enc.pre_encode.conv.0.weight"},
        {"explicit prefix", Diarizer{"diar/", {}, true}, "diar/enc.pre_encode.conv.0.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFile f = with_embedded_diarizer(plain(), c.diarizer);
        ASSERT_EQ(load(f), AURALIS_STATUS_OK);
        f.erase(c.first_tensor);
        // Capturing starts after the good load, so the message found belongs to the failing one.
        log_capture::LogCapture log;
        EXPECT_EQ(load(f), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.has(c.first_tensor)) << log.all();
    }
}

// Every case spoils one key of a file that otherwise loads, and the log text tells which check
// refused it.
TEST_F(ParakeetMultitalkerLoad, RefusesADiarizerItCannotUse) {
    struct Case {
        const char* name;
        std::function<void(ParakeetFile&)> change;
        const char* message;
    };
    // The last case leaves the hop alone and changes only the subsampling factor, so its message
    // shows 1280 samples on both sides.
    const Case cases[] = {
        {"no speaker count", [](ParakeetFile& f) { f.erase("stt.sortformer.max_speakers"); },
         "sortformer: required KV \"stt.sortformer.max_speakers\" missing or wrong type"},
        {"frames of another length", [](ParakeetFile& f) { f.keys["stt.sortformer.frame_hop"] = uint32_t(640); },
         "parakeet: embedded diarizer frame of 640 samples differs from the encoder frame of 1280 samples"},
        {"another subsampling",
         [](ParakeetFile& f) { f.keys["stt.sortformer.encoder.subsampling_factor"] = uint32_t(4); },
         "parakeet: embedded diarizer frame of 1280 samples differs from the encoder frame of 1280 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFile f = with_embedded_diarizer(plain());
        c.change(f);
        log_capture::LogCapture log;
        const auralis::ParakeetModel* m = nullptr;
        EXPECT_EQ(load(f, &m), AURALIS_STATUS_GGUF_LOAD_ERROR);
        // Null here also means that the refused load handed no half-built model to the caller.
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

TEST_F(ParakeetMultitalkerLoad, TheDiarizerRunsInTheEncodersChunksWhateverTheStreamVariablesSay) {
    ParakeetFile f = with_embedded_diarizer(parakeet_stream_support::equivalence_model());
    // The values 9 and 2 must reappear below as chunk_overlap and drop_frames, which ties the
    // diarizer's chunks to the encoder's streaming keys.
    f.keys["stt.parakeet.encoder.streaming.pre_encode_cache_size"] = int32_t(9);
    f.keys["stt.parakeet.encoder.streaming.drop_extra_pre_encoded"] = int32_t(2);
    const auralis::ParakeetModel* m = nullptr;
    ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
    const auralis::SortformerStreamConfig plain_config = aligned_diarizer_config(m->diarizer->hparams, m->hparams);
    EXPECT_EQ(plain_config.chunk_len, 4);
    EXPECT_EQ(plain_config.left_context, 0);
    EXPECT_EQ(plain_config.right_context, 0);
    EXPECT_EQ(plain_config.fifo_len, 188);
    EXPECT_EQ(plain_config.spkcache_len, 188);
    EXPECT_EQ(plain_config.spkcache_update_period, 188);
    // The first chunk is 25 frames long: three steps of 8 plus one.
    EXPECT_EQ(plain_config.first_chunk_frames, 3 * 8 + 1);
    EXPECT_EQ(plain_config.chunk_overlap, 9);
    EXPECT_EQ(plain_config.drop_frames, 2);
    // These are set only after plain_config was computed and stay in force to the end of the test,
    // so the second call is the one that runs under them. Had they counted, chunk_len would be 17
    // and right_context 3.
    log_capture::ScopedEnv preset("AURALIS_SORTFORMER_STREAM_PRESET", "low_latency");
    log_capture::ScopedEnv chunk("AURALIS_SORTFORMER_STREAM_CHUNK_LEN", "17");
    log_capture::ScopedEnv rc("AURALIS_SORTFORMER_STREAM_RC", "3");
    const auralis::SortformerStreamConfig overridden = aligned_diarizer_config(m->diarizer->hparams, m->hparams);
    EXPECT_EQ(overridden.chunk_len, plain_config.chunk_len);
    EXPECT_EQ(overridden.left_context, 0);
    EXPECT_EQ(overridden.right_context, 0);
    EXPECT_EQ(overridden.fifo_len, 188);
    EXPECT_EQ(overridden.first_chunk_frames, plain_config.first_chunk_frames);
}

}  // namespace
