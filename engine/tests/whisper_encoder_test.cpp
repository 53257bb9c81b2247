// The Whisper encoder against the plain reference: fused and softmax
// attention, F16 kernels and Q8_0 matrices, whole and partial position
// tables, the legacy twin over a full window; the refused frame counts with
// their messages; the persistent encoder output kept or made again; what
// the graph marks as outputs while dumping is off.
#include "arch/whisper/whisper_encoder.h"

#include <gtest/gtest.h>

#include <optional>

#include "arch/whisper/whisper_compute.h"
#include "attention_reference.h"
#include "log_capture.h"
#include "whisper_graph_session.h"
#include "whisper_reference.h"

namespace {

using auralis::whisper::build_whisper_encoder;
using auralis::whisper::WhisperEncoderGraph;
using whisper_graphs::Loaded;

// Two blocks on each side and a window of 200 mel frames, which is 100 positions. The compact
// vocabulary shortens only the stored token list; token ids and the embedding's size stay those of
// the full layout.
whisper_fixture::Options small(ggml_type kernels = GGML_TYPE_F32, ggml_type matrices = GGML_TYPE_F32) {
    whisper_fixture::Options o;
    o.kernel_type = kernels;
    o.matrix_type = matrices;
    o.compact_vocabulary = true;
    return o;
}

struct EncoderCase {
    const char* name;
    ggml_type kernels;
    ggml_type matrices;
    const char* flash_switch;  // AURALIS_NO_FLASH or AURALIS_FORCE_FLASH
    // Mel frames of the window, even and at most 200; half as many encoder positions come out.
    int32_t frames;
    // Upper bound on the relative RMS error. F32 weights are held to 1e-4; F16 and Q8_0 storage
    // rounds the weights the reference uses unrounded, so those cases get 2e-2.
    double tolerance;
};

TEST(WhisperEncoder, MatchesTheReference) {
    const EncoderCase cases[] = {
        {"f32 fused, whole table", GGML_TYPE_F32, GGML_TYPE_F32, "AURALIS_FORCE_FLASH", 200, 1e-4},
        {"f32 softmax, whole table", GGML_TYPE_F32, GGML_TYPE_F32, "AURALIS_NO_FLASH", 200, 1e-4},
        {"f32 fused, 60 positions", GGML_TYPE_F32, GGML_TYPE_F32, "AURALIS_FORCE_FLASH", 120, 1e-4},
        {"f16 kernels softmax", GGML_TYPE_F16, GGML_TYPE_F32, "AURALIS_NO_FLASH", 200, 2e-2},
        {"q8_0 matrices fused", GGML_TYPE_F16, GGML_TYPE_Q8_0, "AURALIS_FORCE_FLASH", 120, 2e-2},
    };
    // Cases of the same weight types share one description: its random
    // values are most of the cost.
    std::optional<whisper_fixture::Description> described;
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the previous description is kept, so cases of equal types must stay next to each
        // other in the table. As ordered, the five cases make three descriptions: one for the
        // first three, then one each for the last two.
        if (!described || described->o.kernel_type != c.kernels || described->o.matrix_type != c.matrices) {
            described = whisper_fixture::describe(small(c.kernels, c.matrices));
        }
        const whisper_fixture::Description& d = *described;
        std::optional<log_capture::ScopedEnv> flash;
        // The switch is set only while the model and session are made, and the guard is dropped
        // before the encode. The attention choice therefore has to be stored in enc_flash at load,
        // and no switch carries over into the next case.
        flash.emplace(c.flash_switch, "1");
        Loaded loaded(d);
        flash.reset();
        ASSERT_TRUE(loaded.ready());
        EXPECT_EQ(loaded.session().enc_flash, std::string(c.flash_switch) == "AURALIS_FORCE_FLASH");
        const std::vector<float> mel = whisper_graphs::random_mel(c.frames, d.o.mels, 5);
        // 200 frames give 100 positions, the whole table, and 120 give 60, so only its first rows
        // are used.
        ASSERT_EQ(whisper_graphs::encode(loaded, mel, c.frames), c.frames / 2);
        const whisper_reference::Model reference(d);
        EXPECT_LE(ref::relative_rms(whisper_graphs::enc_out_values(loaded.session()), reference.encode(mel, c.frames)),
                  c.tolerance);
        // The session is new in each case, so one encode must count as exactly one compute.
        EXPECT_EQ(loaded.session().perf[auralis::whisper::WhisperStage::enc_compute].count, 1);
    }
}

TEST(WhisperEncoder, TheLegacyTwinEncodesAFullWindow) {
    // Narrow, so that the reference's attention over 1500 positions stays quick.
    whisper_fixture::Options o = small();
    o.enc_layers = 1;
    o.d_model = 16;
    // describe_twin replaces the window and the feed-forward width set in the options: 3000
    // frames, 1500 positions and ffn = 4 * 16 = 64 instead of 128.
    const whisper_fixture::Description d = whisper_fixture::describe_twin(o);
    Loaded loaded(d, AURALIS_BACKEND_CPU, AURALIS_KV_DEFAULT, true);
    ASSERT_TRUE(loaded.ready());
    const std::vector<float> mel = whisper_graphs::random_mel(3000, d.o.mels, 9);
    ASSERT_EQ(whisper_graphs::encode(loaded, mel, 3000), 1500);
    const whisper_reference::Model reference(d);
    EXPECT_LE(ref::relative_rms(whisper_graphs::enc_out_values(loaded.session()), reference.encode(mel, 3000)), 1e-4);
}

TEST(WhisperEncoder, EqualWindowsKeepTheOutputAndAShorterOneMakesItAgain) {
    const whisper_fixture::Description d = whisper_fixture::describe(small());
    Loaded loaded(d);
    ASSERT_TRUE(loaded.ready());
    auralis::whisper::WhisperSession& s = loaded.session();
    const std::vector<float> first = whisper_graphs::random_mel(200, d.o.mels, 1);
    const std::vector<float> second = whisper_graphs::random_mel(200, d.o.mels, 2);
    ASSERT_EQ(whisper_graphs::encode(loaded, first, 200), 100);
    // Kept to compare identity after the second encode. The reference check on the second mel then
    // shows that the kept tensor holds new values and not those of the first window.
    const ggml_backend_buffer_t buffer = s.enc_out_buffer;
    const ggml_tensor* tensor = s.enc_out;
    ASSERT_EQ(whisper_graphs::encode(loaded, second, 200), 100);
    EXPECT_EQ(s.enc_out_buffer, buffer);
    EXPECT_EQ(s.enc_out, tensor);
    const whisper_reference::Model reference(d);
    EXPECT_LE(ref::relative_rms(whisper_graphs::enc_out_values(s), reference.encode(second, 200)), 1e-4);

    const std::vector<float> shorter = whisper_graphs::random_mel(120, d.o.mels, 3);
    ASSERT_EQ(whisper_graphs::encode(loaded, shorter, 120), 60);
    EXPECT_EQ(s.enc_out_width, d.o.d_model);
    EXPECT_EQ(s.enc_out_len, 60);
    // The tensor itself must have 60 rows; a kept 100-row tensor with only its first 60 in use
    // would fail.
    EXPECT_EQ(s.enc_out->ne[1], 60);
    EXPECT_LE(ref::relative_rms(whisper_graphs::enc_out_values(s), reference.encode(shorter, 120)), 1e-4);
}

// Builds encoder graphs directly, without computing them, so that refusals and tensor flags can be
// examined on the graph itself.
class WhisperEncoderGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last field is no_alloc: the context holds only tensor and graph metadata, so its
        // size need not cover any tensor data.
        ctx_ = ggml_init({auralis::whisper::kEncoderContextBytes, nullptr, true});
        loaded_.emplace(whisper_fixture::describe(small()));
        // A fatal failure here skips the test body, so the tests can dereference loaded_ freely;
        // TearDown still runs and frees the context.
        ASSERT_TRUE(loaded_->ready());
    }
    void TearDown() override { ggml_free(ctx_); }

    // The context is a parameter so that a test can pass null in place of ctx_.
    WhisperEncoderGraph build(ggml_context* ctx, int32_t frames) {
        const auralis::whisper::WhisperModel& m = loaded_->model();
        return build_whisper_encoder(ctx, m.weights, m.hparams, frames, true);
    }

    ggml_context* ctx_ = nullptr;
    std::optional<Loaded> loaded_;
};

// With a table of 100 positions, 201 frames fail for being odd, and 202 are even but need 101
// positions. A refused build returns a graph struct whose pointers are null.
TEST_F(WhisperEncoderGraphTest, RefusedFrameCountsLogWhy) {
    const struct {
        int32_t frames;
        bool context;
        const char* message;
    } cases[] = {
        {201, true, "whisper encoder: n_mel_frames=201 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {202, true, "whisper encoder: T_enc=101 exceeds max_source_positions=100"},
        {0, true, "whisper encoder: invalid arg (ctx="},
        {200, false, "whisper encoder: invalid arg (ctx=(nil), n_mel_frames=200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // A new capture for each case, so a message logged by an earlier one cannot satisfy this
        // check.
        log_capture::LogCapture log;
        const WhisperEncoderGraph g = build(c.context ? ctx_ : nullptr, c.frames);
        EXPECT_EQ(g.input, nullptr);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
    }
    // No valid length is negative, so finding -7 afterwards shows that a refused encode leaves the
    // caller's value alone.
    int32_t T_enc = -7;
    const std::vector<float> mel = whisper_graphs::random_mel(201, 80, 1);
    EXPECT_EQ(
        auralis::whisper::whisper_encode(loaded_->session(), loaded_->model(), mel.data(), 80, 201, false, &T_enc),
        AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(T_enc, -7);
}

TEST_F(WhisperEncoderGraphTest, PositionsAreViewsOfTheTableAndOnlyTheFinalStateIsAnOutput) {
    const ggml_tensor* table = loaded_->model().weights.enc_pos_emb;
    for (const int32_t frames : {200, 120}) {
        // Empties the context so that the second graph reuses its memory. Tensors of the previous
        // graph are invalid from here on, which is why g lives only within one pass.
        ggml_reset(ctx_);
        const WhisperEncoderGraph g = build(ctx_, frames);
        ASSERT_NE(g.graph, nullptr);
        // Even the 200-frame window, which uses all 100 rows, must take a view and not the table
        // itself. Naming the graph's tensor then leaves the weight's own name alone, as the last
        // check confirms.
        EXPECT_EQ(g.pos_emb->view_src, table);
        EXPECT_EQ(g.pos_emb->view_offs, 0u);
        EXPECT_EQ(g.pos_emb->ne[1], frames / 2);
        EXPECT_STREQ(g.pos_emb->name, "enc.pos_emb");
        EXPECT_EQ(g.block_outputs.size(), 2u);
        EXPECT_STREQ(g.block_outputs[1]->name, "enc.block.1.out");
        // Without the output flag the allocator may reuse these tensors' memory during the
        // compute, so their values cannot be relied on afterwards.
        for (const ggml_tensor* t : {g.mel_in, g.conv1, g.conv2, g.pos_emb, g.embed, g.block_outputs[0]}) {
            EXPECT_FALSE(t->flags & GGML_TENSOR_FLAG_OUTPUT) << t->name;
        }
        EXPECT_TRUE(g.final->flags & GGML_TENSOR_FLAG_OUTPUT);
        EXPECT_EQ(g.output, g.final);
        // A negative index counts from the end, so the final state must be the last node of the
        // graph.
        EXPECT_EQ(ggml_graph_node(g.graph, -1), g.final);
    }
    EXPECT_STREQ(table->name, "enc.pos_emb.weight");
}

}  // namespace
