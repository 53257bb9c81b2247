// The Whisper decoder passes against the plain reference, on the encoder
// states the engine computed: the prompt pass's rows equal the cache-less
// decoder's and the reference's; every step, by the per-step rebuild and by
// the fixed step graph, gives the reference's logits of the same history
// (fused and softmax attention, F32 and F16 caches); a full window's cross
// cache is padded and masked; a one-token prompt with and without padded
// self rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arch/whisper/whisper_decoder_passes.h"
#include "attention_reference.h"
#include "whisper_graph_session.h"
#include "whisper_reference.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;

// The one option set here is the base of each test's model; the full-window test changes it
// further before describing the model.
whisper_fixture::Options small() {
    whisper_fixture::Options o;
    o.compact_vocabulary = true;
    return o;
}

// Joins the logit rows first … first + count − 1 into one flat vector, row after row, the layout
// the reference logits have, so relative_rms can compare the two directly. `row` is scratch that
// read_logit_row refills on each turn.
std::vector<float> rows_of(const ggml_tensor* logits, int64_t first, int64_t count) {
    std::vector<float> out, row;
    for (int64_t r = first; r < first + count; ++r) {
        aw::read_logit_row(logits, r, row);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The row count comes from the table's size: a table of 4 · V values has its last row at index 3.
// An empty table would ask for row −1, so at least one row is needed.
whisper_reference::Values last_row(const whisper_reference::Values& table, int64_t V) {
    return whisper_reference::row_of(table, V, int64_t(table.size()) / V - 1);
}

// Encodes a random window of `frames` frames and fills the caches of it;
// returns the engine's encoder states for the reference.
whisper_reference::Values prepare_window(Loaded& loaded, int32_t frames, int32_t* T_enc) {
    // Encoding comes first: it yields T_enc, which sizes the caches, and the states the cross pass
    // reads. The checks below are EXPECT, not ASSERT, since gtest's ASSERT macros need a function
    // returning void.
    const std::vector<float> mel = whisper_graphs::random_mel(frames, loaded.description.o.mels, 17);
    *T_enc = whisper_graphs::encode(loaded, mel, frames);
    EXPECT_EQ(aw::whisper_prepare_kv(loaded.session(), loaded.model(), *T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(aw::whisper_cross_pass(loaded.session(), loaded.model(), *T_enc), AURALIS_STATUS_OK);
    EXPECT_TRUE(loaded.session().kv.cross_ready);
    // The reference decodes from these very states, so an encoder deviation cannot show up as a
    // decoder error in the comparisons.
    const std::vector<float> states = whisper_graphs::enc_out_values(loaded.session());
    return whisper_reference::Values(states.begin(), states.end());
}

// One row of the parameter table. `label` becomes part of the test name, so it has to be unique
// and made of letters, digits or underscores; `tolerance` bounds the relative RMS error of results
// that went through the caches.
struct Setting {
    const char* label;
    bool flash;
    int32_t kv_type;
    double tolerance;
};

// Half floats carry about 11 significant bits, so results read back from an F16 cache get a bound
// 200 times wider than those from an F32 cache.
const Setting kSettings[] = {
    {"FusedF32Cache", true, AURALIS_KV_F32, 1e-4},
    {"SoftmaxF32Cache", false, AURALIS_KV_F32, 1e-4},
    {"FusedF16Cache", true, AURALIS_KV_F16, 2e-2},
    {"SoftmaxF16Cache", false, AURALIS_KV_F16, 2e-2},
};

// One session per setting, its decoder attention chosen.
class WhisperDecoderSettings : public ::testing::TestWithParam<Setting> {
protected:
    // The ASSERT ends the setup before the session of a failed load is touched. dec_flash is set
    // before the first pass, so all graphs of a test are built with the same attention.
    void SetUp() override {
        loaded_ = std::make_unique<Loaded>(d_, AURALIS_BACKEND_CPU, GetParam().kv_type);
        ASSERT_TRUE(loaded_->ready());
        loaded_->session().dec_flash = GetParam().flash;
    }

    // The declaration order matters: members are initialised top down, and reference_ is built
    // from d_. loaded_ stays null until SetUp and is destroyed first.
    const whisper_fixture::Description d_ = whisper_fixture::describe(small());
    const whisper_reference::Model reference_{d_};
    std::unique_ptr<Loaded> loaded_;
};

INSTANTIATE_TEST_SUITE_P(Attention, WhisperDecoderSettings, ::testing::ValuesIn(kSettings),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// Three results for the same five tokens are compared pairwise: the cached prompt pass, the
// cache-less pass and the reference.
TEST_P(WhisperDecoderSettings, PromptRowsMatchTheCachelessDecoderAndTheReference) {
    Loaded& loaded = *loaded_;
    const double tolerance = GetParam().tolerance;
    const std::vector<int32_t> prompt{d_.ids.sot, d_.ids.language(0), d_.ids.transcribe, 220, 1000};
    const int64_t n = int64_t(prompt.size());
    int32_t T_enc = 0;
    const whisper_reference::Values enc = prepare_window(loaded, 200, &T_enc);
    ASSERT_EQ(T_enc, 100);
    const whisper_reference::Values want = reference_.logits(prompt, enc);

    aw::DecoderGraph g;
    ASSERT_EQ(aw::whisper_prompt_pass(loaded.session(), loaded.model(), prompt, T_enc, 1, &g), AURALIS_STATUS_OK);
    ASSERT_NE(g.cross_mask, nullptr);  // 100 frames of 256 cross rows
    // With a padding of 1 no spare self rows are counted, so the positions filled and the rows in
    // use are both 5.
    EXPECT_EQ(loaded.session().kv.n_past, n);
    EXPECT_EQ(loaded.session().kv.n_used, n);
    // The rows are copied out now because the cache-less pass below reuses g.
    const std::vector<float> prompted = rows_of(g.logits_raw, 0, n);
    EXPECT_LE(ref::relative_rms(prompted, want), tolerance);

    const std::vector<float> host = whisper_graphs::enc_out_values(loaded.session());
    ASSERT_EQ(aw::whisper_cacheless_pass(loaded.session(), loaded.model(), prompt, host, T_enc, &g), AURALIS_STATUS_OK);
    const std::vector<float> cacheless = rows_of(g.logits_raw, 0, n);
    // The cache-less pass keeps the strict 1e-4 under all four settings, since the cache's number
    // type has no part in it; the two comparisons with `prompted` take the setting's tolerance.
    EXPECT_LE(ref::relative_rms(cacheless, want), 1e-4);
    EXPECT_LE(ref::relative_rms(prompted, cacheless), tolerance);
}

// Feeds `fed` one step at a time after `prompt`; each step's logits against
// the reference of the whole history so far.
std::vector<std::vector<float>> run_steps(Loaded& loaded, const whisper_reference::Model& reference,
                                          const whisper_reference::Values& enc, int32_t T_enc,
                                          const std::vector<int32_t>& prompt, const std::vector<int32_t>& fed,
                                          double tolerance) {
    aw::DecoderGraph g;
    // The prompt pass also restarts the self cache: on a second call in the same session the
    // positions must again count from the prompt's length, as the n_past check in the loop
    // demands.
    EXPECT_EQ(aw::whisper_prompt_pass(loaded.session(), loaded.model(), prompt, T_enc, 1, &g), AURALIS_STATUS_OK);
    aw::WhisperSteps steps;
    EXPECT_EQ(aw::whisper_steps_begin(loaded.session(), loaded.model(), int32_t(prompt.size()), T_enc, &steps),
              AURALIS_STATUS_OK);
    // The caller picks the mode by setting fixed_steps_on_cpu before the call; this makes sure
    // that the steps really run in it.
    EXPECT_EQ(steps.fixed, loaded.session().fixed_steps_on_cpu);
    std::vector<int32_t> history = prompt;
    std::vector<std::vector<float>> all;
    std::vector<float> logits;
    for (const int32_t token : fed) {
        EXPECT_EQ(aw::whisper_step(loaded.session(), loaded.model(), steps, token, logits), AURALIS_STATUS_OK);
        // The token joins the history before the checks, as the step has already stored it: a
        // prompt of 3 and the first fed token give n_past 4.
        history.push_back(token);
        EXPECT_EQ(loaded.session().kv.n_past, int32_t(history.size()));
        // The reference recomputes the whole history without a cache, and its last row is the one
        // that belongs to the token just fed.
        EXPECT_LE(ref::relative_rms(logits, last_row(reference.logits(history, enc), reference.description().o.vocab)),
                  tolerance)
            << "after " << history.size() << " tokens";
        all.push_back(logits);
    }
    return all;
}

TEST_P(WhisperDecoderSettings, StepsOfBothModesMatchTheReference) {
    Loaded& loaded = *loaded_;
    const double tolerance = GetParam().tolerance;
    const std::vector<int32_t> prompt{d_.ids.sot, d_.ids.language(1), d_.ids.transcribe};
    const std::vector<int32_t> fed{d_.ids.timestamp(0), 300, 4000, 25000};
    int32_t T_enc = 0;
    const whisper_reference::Values enc = prepare_window(loaded, 120, &T_enc);
    // Both runs share one session, so the second reuses the cross cache and repeats just the
    // prompt pass and the steps.
    const auto rebuilt = run_steps(loaded, reference_, enc, T_enc, prompt, fed, tolerance);
    loaded.session().fixed_steps_on_cpu = true;
    const auto fixed = run_steps(loaded, reference_, enc, T_enc, prompt, fed, tolerance);
    ASSERT_EQ(rebuilt.size(), fixed.size());
    for (size_t k = 0; k < fixed.size(); ++k) EXPECT_LE(ref::relative_rms(fixed[k], rebuilt[k]), tolerance);
    const aw::WhisperPerfCounters& perf = loaded.session().perf;
    // Two runs of 4 tokens compute 8 steps, but step_build counts 4, those of the rebuilding run.
    // Each run has its own prompt pass, while the cross pass ran once, in prepare_window.
    EXPECT_EQ(perf[aw::WhisperStage::step_compute].count, int32_t(2 * fed.size()));
    EXPECT_EQ(perf[aw::WhisperStage::step_build].count, int32_t(fed.size()));
    EXPECT_EQ(perf[aw::WhisperStage::prompt_compute].count, 2);
    EXPECT_EQ(perf[aw::WhisperStage::cross_compute].count, 1);
}

TEST(WhisperDecoder, AFullWindowPadsTheCrossRowsAndMasksThePadding) {
    whisper_fixture::Options o = small();
    o.enc_layers = 1;
    const whisper_fixture::Description d = whisper_fixture::describe(whisper_fixture::twin_options(o));
    const whisper_reference::Model reference(d);
    Loaded loaded(d, AURALIS_BACKEND_CPU, AURALIS_KV_F32);
    ASSERT_TRUE(loaded.ready());
    int32_t T_enc = 0;
    const whisper_reference::Values enc = prepare_window(loaded, 3000, &T_enc);
    ASSERT_EQ(T_enc, 1500);
    // 1500 encoder states fill 5 blocks of 256 and part of a sixth, so the cache has 6 · 256 =
    // 1536 rows. cross_k holds the rows of all decoder layers in one tensor.
    EXPECT_EQ(loaded.session().kv.T_pad, 1536);
    EXPECT_EQ(ggml_nelements(loaded.session().kv.cross_k), 1536 * d.o.d_model * d.o.dec_layers);
    const std::vector<float> mask = aw::cross_mask(1536, 1500, 1);
    // The padded rows hold no encoder state, so 1536 − 1500 = 36 entries must be blocked.
    EXPECT_EQ(std::count(mask.begin(), mask.end(), aw::kMaskBlocked), 36);

    const std::vector<int32_t> prompt{d.ids.sot, d.ids.language(0), d.ids.transcribe, d.ids.nots};
    aw::DecoderGraph g;
    ASSERT_EQ(aw::whisper_prompt_pass(loaded.session(), loaded.model(), prompt, T_enc, 1, &g), AURALIS_STATUS_OK);
    ASSERT_NE(g.cross_mask, nullptr);
    EXPECT_EQ(g.cross_mask->ne[0], 1536);
    EXPECT_LE(ref::relative_rms(rows_of(g.logits_raw, 0, 4), reference.logits(prompt, enc)), 1e-4);
    // A single step in fixed mode follows, to show that the step graph masks the padded cross rows
    // too.
    loaded.session().fixed_steps_on_cpu = true;
    run_steps(loaded, reference, enc, T_enc, prompt, {500}, 1e-4);
}

TEST(WhisperDecoder, AOneTokenPromptAgreesWithAndWithoutPaddedRows) {
    const whisper_fixture::Description d = whisper_fixture::describe(small());
    const whisper_reference::Model reference(d);
    Loaded loaded(d, AURALIS_BACKEND_CPU, AURALIS_KV_F32);
    ASSERT_TRUE(loaded.ready());
    int32_t T_enc = 0;
    const whisper_reference::Values enc = prepare_window(loaded, 200, &T_enc);
    const std::vector<int32_t> prompt{d.ids.sot};
    const whisper_reference::Values want = reference.logits(prompt, enc);
    std::vector<float> padded_rows;
    // The order of the two values matters: the run with 1 stores its logits in padded_rows, and
    // the run with 32 is compared with them.
    for (const int32_t kv_pad : {1, 32}) {
        SCOPED_TRACE(kv_pad);
        aw::DecoderGraph g;
        ASSERT_EQ(aw::whisper_prompt_pass(loaded.session(), loaded.model(), prompt, T_enc, kv_pad, &g),
                  AURALIS_STATUS_OK);
        const std::vector<float> logits = rows_of(g.logits_raw, 0, 1);
        EXPECT_LE(ref::relative_rms(logits, want), 1e-4);
        if (kv_pad == 1) {
            // One token over one self row has nothing to hide, so the graph is built without a
            // causal mask.
            EXPECT_EQ(g.causal_mask, nullptr);
            padded_rows = logits;
            continue;
        }
        ASSERT_NE(g.causal_mask, nullptr);
        ASSERT_EQ(g.causal_mask->ne[0], 32);
        // Entry 0 is the token's own row and stays open with 0; the other 31 rows are unfilled and
        // must be blocked.
        const std::vector<float> mask = aw::prompt_causal_mask(32, 1);
        EXPECT_EQ(mask[0], 0.0f);
        EXPECT_EQ(std::count(mask.begin() + 1, mask.end(), aw::kMaskBlocked), 31);
        // Both sides come from the same engine and weights and differ in padding alone, hence a
        // bound ten times tighter than the one against the reference.
        EXPECT_LE(ref::relative_rms(logits, padded_rows), 1e-5);
    }
}

}  // namespace
