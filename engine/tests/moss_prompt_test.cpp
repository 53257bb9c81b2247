// The MOSS prompt: prefix, placeholders with a time marker after each
// interval of whole seconds, suffix; the decoder inputs that put the audio
// rows at the placeholders; and the hotword suffix with its header and
// budget.
#include "arch/moss/moss_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;
namespace ms = auralis::moss;

// Distinct from the digit ids 100 to 109 and from the prefix and suffix ids used below, so a
// token's role can be read from its value.
constexpr int32_t kAudio = 99;

// Digits 100 .. 109, prefix {1, 2}, suffix {3}.
ms::MossHparams marker_hparams(float per_second, int32_t every, bool enabled) {
    ms::MossHparams h;
    h.audio_token_id = kAudio;
    h.audio_tokens_per_second = per_second;
    h.time_marker_every_seconds = every;
    h.enable_time_marker = enabled;
    // The position in the list is the digit itself: digit d has id 100 + d, and shape() subtracts
    // 100 to get it back.
    for (int32_t d = 0; d < 10; ++d) h.digit_tokens.push_back(100 + d);
    h.prompt_prefix_tokens = {1, 2};
    h.prompt_suffix_tokens = {3};
    return h;
}

// The audio block as placeholder counts and digit runs: "125 a, 101 100, 125 a".
std::string shape(const std::vector<int32_t>& block) {
    std::string out;
    size_t i = 0;
    // Each turn consumes one run of equal kind. The token at i already satisfies the inner loop of
    // its branch, so j moves by at least one and the loop ends.
    while (i < block.size()) {
        size_t j = i;
        if (block[i] == kAudio) {
            while (j < block.size() && block[j] == kAudio) ++j;
            out += (out.empty() ? "" : ", ") + std::to_string(j - i) + " a";
        } else {
            // A marker of several digits is several tokens, so 101, 100 is written as 10.
            std::string digits;
            while (j < block.size() && block[j] != kAudio) digits += std::to_string(block[j++] - 100);
            out += (out.empty() ? "" : ", ") + digits;
        }
        i = j;
    }
    return out;
}

TEST(MossPrompt, TimeMarkersFollowEachIntervalOfWholeSeconds) {
    // A marker comes after every per_second * every slots and spells the seconds elapsed: 12.5 *
    // 10 = 125, so 250 slots get 10 and 20, the second one closing the block. At 25 a second, 60
    // slots get markers after 25 and 50 and the last 10 stay unmarked. An interval of 0.5 * 1
    // slots, or of none, gives no markers at all.
    struct Case {
        const char* what;
        float per_second;
        int32_t every;
        bool enabled;
        int32_t T_enc;
        std::string block;
    } cases[] = {
        {"20 s at 12.5 a second, every 10 s", 12.5f, 10, true, 250, "125 a, 10, 125 a, 20"},
        {"8 s: no marker", 12.5f, 10, true, 100, "100 a"},
        {"markers off", 12.5f, 10, false, 250, "250 a"},
        {"every second at 25", 25.0f, 1, true, 60, "25 a, 1, 25 a, 2, 10 a"},
        {"interval under one slot", 0.5f, 1, true, 3, "3 a"},
        {"no interval", 25.0f, 0, true, 30, "30 a"},
        {"no audio", 25.0f, 1, true, 0, ""},
    };
    for (const Case& c : cases) {
        const ms::MossHparams h = marker_hparams(c.per_second, c.every, c.enabled);
        std::vector<int32_t> block, slots;
        ms::moss_audio_slots(h, c.T_enc, block, slots);
        EXPECT_EQ(shape(block), c.block) << c.what;
        ASSERT_EQ(slots.size(), size_t(c.T_enc)) << c.what;
        // The slots are indices into the block with its markers, one for each encoder frame, and
        // must never land on a digit.
        for (int32_t s : slots) EXPECT_EQ(block[size_t(s)], kAudio) << c.what;
    }
}

TEST(MossPrompt, ThePromptFramesTheBlockAndPlacesTheAudio) {
    const ms::MossHparams h = marker_hparams(25.0f, 1, true);
    std::vector<int32_t> ids, positions;
    // The same two vectors serve all three calls, so each call must replace what they hold and not
    // append to it.
    ms::moss_prompt_tokens(h, 0, ids, positions);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(positions.empty());
    ms::moss_prompt_tokens(h, 26, ids, positions);
    // Prefix 2, audio 26, one marker, suffix 1. The marker follows 25 audio tokens, so it stands
    // at 2 + 25 = 27, and the last audio token moves to 28.
    ASSERT_EQ(ids.size(), 2u + 26u + 1u + 1u);
    EXPECT_EQ(ids[27], 101);
    EXPECT_EQ(positions.front(), 2);
    EXPECT_EQ(positions.back(), 28);
    // A suffix passed in takes the place of the {3} from the hyperparameters.
    const std::vector<int32_t> other{7, 8};
    ms::moss_prompt_tokens(h, 2, ids, positions, &other);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, kAudio, kAudio, 7, 8}));

    std::vector<float> audio{1, 2, 3, 4};  // two rows of width 2
    const ms::MossDecoderInputs in = ms::moss_decoder_inputs(4, 2, {1, 3}, audio);
    // The mask is 0 exactly where the dense rows hold audio, and those rows are 0 elsewhere, so
    // masked embeddings and audio can be added without mixing.
    EXPECT_EQ(in.keep_mask, (std::vector<float>{1, 0, 1, 0}));
    EXPECT_EQ(in.audio_dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
}

const ms::MossModel& model_of(const mf::Loaded& loaded) { return *static_cast<const ms::MossModel*>(loaded.model()); }

auralis_run_params with_terms(const char* const* terms, int32_t n) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    // Only the pointer is stored, so the array of terms must outlive the returned parameters.
    p.vocabulary = terms;
    p.n_vocabulary = n;
    return p;
}

TEST(MossPrompt, HotwordsFollowTheInstructionUnderTheBudget) {
    const fixture::ModelSpec english = mf::model_description();
    fixture::ModelSpec chinese = english;
    // Only the instruction text changes; the stored token arrays stay as they were. The expected
    // suffix still shows the new text, so it is rebuilt from the instruction, and the header's
    // language changes with it.
    chinese.set("stt.moss.prompt_instruction", std::string("你好 hello"));
    const char* terms[] = {"hello", "world"};
    // Eight words against a budget of 4. The result is the default suffix even though a shorter
    // term follows.
    const char* long_term[] = {"hello hello hello hello hello hello hello hello", "world"};
    struct Case {
        const char* what;
        const fixture::ModelSpec* model_file;
        const char* const* terms;
        int32_t n_terms;
        int32_t budget;
        std::string text;  // of the rebuilt suffix; empty: the default suffix
    } cases[] = {
        {"english", &english, terms, 2, 100, "<|im_start|> hello world Hotwords: hello, world\n"},
        {"chinese", &chinese, terms, 2, 100, "<|im_start|>你好 hello热词提示：hello, world\n"},
        {"the first term over the budget", &english, long_term, 2, 4, ""},
        {"no terms", &english, terms, 0, 100, ""},
    };
    for (const Case& c : cases) {
        mf::Loaded loaded(*c.model_file);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << c.what;
        const ms::MossModel& model = model_of(loaded);
        const auralis_run_params p = with_terms(c.terms, c.n_terms);
        std::vector<int32_t> suffix;
        int32_t kept = -1;
        // Falling back to the default suffix is not an error, so every case returns OK.
        ASSERT_EQ(ms::moss_hotword_prompt(model, &p, c.budget, suffix, kept), AURALIS_STATUS_OK) << c.what;
        if (c.text.empty()) {
            EXPECT_EQ(suffix, model.hparams.prompt_suffix_tokens) << c.what;
            continue;
        }
        EXPECT_GT(kept, 0) << c.what;
        // Compared as decoded text, so the test does not depend on how the tokenizer splits the
        // words.
        EXPECT_EQ(model.vocabulary.decode(suffix.data(), int64_t(suffix.size())), c.text) << c.what;
    }
}

}  // namespace
