// The Qwen3-ASR prompt and the reading of its answer: the language hint,
// the system turn from vocabulary and context, the prompt's layout, and the
// transcript and language taken from the decoded output.
#include "arch/qwen3_asr/qwen3_asr_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"

namespace {

namespace qf = qwen3_asr_fixture;
namespace q = auralis::qwen3_asr;

// The model a test reads its tokenizer, chat ids and parameters from. `m` refers into what
// `loaded` owns, so `loaded` has to stay declared first: members are initialised in the order of
// declaration.
struct Model {
    qf::Loaded loaded{qf::model_description()};
    const q::QwenAsrModel& m = *static_cast<const q::QwenAsrModel*>(loaded.model());

    // Gives the expected ids by the model's own tokenizer, so a comparison with them checks how
    // pieces are joined and ordered, not the tokenizer itself. A failed encoding is reported as a
    // test failure and the caller still gets a vector.
    std::vector<int32_t> encode(const std::string& text) const {
        std::vector<int32_t> ids;
        EXPECT_EQ(m.vocabulary.encode(text, ids), AURALIS_STATUS_OK);
        return ids;
    }
};

TEST(Qwen3AsrPrompt, TheLanguageHintNamesTheLanguageInEnglish) {
    Model model;
    std::vector<int32_t> ids;
    ASSERT_EQ(q::language_hint(model.m.vocabulary, "en", ids), AURALIS_STATUS_OK);
    // The space belongs to the name: " English" is a single word id, so the whole hint is three
    // ids with the marker last.
    EXPECT_EQ(ids, (std::vector<int32_t>{qf::word_id("language"), qf::word_id(" English"), qf::marker_id()}));
    struct Case {
        const char* code;
        auralis_status status;
    };
    // Codes are case-sensitive, so "EN" is refused although "en" is known, and three-letter codes
    // are accepted. An empty code has a status of its own, apart from that of an unknown language.
    for (const Case& c : std::vector<Case>{{"yue", AURALIS_STATUS_OK},
                                           {"fil", AURALIS_STATUS_OK},
                                           {"EN", AURALIS_STATUS_UNSUPPORTED_LANGUAGE},
                                           {"xx", AURALIS_STATUS_UNSUPPORTED_LANGUAGE},
                                           {"", AURALIS_STATUS_INVALID_ARGUMENT}}) {
        EXPECT_EQ(q::language_hint(model.m.vocabulary, c.code, ids), c.status) << c.code;
    }
    // Asked again because the loop ended on refusals. `ids` has been used by every call before
    // this one, so the exact text below also shows that a hint replaces what the vector held.
    ASSERT_EQ(q::language_hint(model.m.vocabulary, "yue", ids), AURALIS_STATUS_OK);
    EXPECT_EQ(ids.back(), qf::marker_id());
    // Compared as text, which holds however many tokens the tokenizer splits the name into.
    EXPECT_EQ(model.m.vocabulary.decode(ids.data(), int64_t(ids.size())), "language Cantonese<asr_text>");
}

TEST(Qwen3AsrPrompt, AHintNeedsAnEncodingTokenizerWithTheMarker) {
    struct Case {
        const char* what;
        void (*spoil)(fixture::ModelSpec&);
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no merges", [](fixture::ModelSpec& s) { s.erase("tokenizer.ggml.merges"); },
         "tokenizer missing encoder (merges unavailable)"},
        {"no marker",
         [](fixture::ModelSpec& s) {
             // Works on a copy of the token list and writes it back. The marker's text is changed
             // in its place, so the list keeps its length and every other token keeps its id; only
             // a search for the marker by its text fails.
             auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
             tokens[size_t(qf::marker_id())] = "<asr_txt>";
             s.set("tokenizer.ggml.tokens", tokens);
         },
         "tokenizer vocab missing <asr_text> special token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::ModelSpec description = qf::model_description();
        c.spoil(description);
        qf::Loaded loaded(description);
        // The file must still load: what is missing shows only when a run asks for a language
        // hint, as the run with "en" below does.
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        std::vector<int32_t> ids;
        log_capture::LogCapture log;
        EXPECT_EQ(loaded.run(qf::clip(8000), "en"), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << log.all();
    }
}

TEST(Qwen3AsrPrompt, TheSystemTurnHoldsTheVocabularyThenTheContext) {
    Model model;
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    std::vector<int32_t> ids;
    // Null parameters mean neither vocabulary nor context, which is a success with no ids rather
    // than an error.
    ASSERT_EQ(q::context_tokens(model.m.vocabulary, nullptr, 100, ids), AURALIS_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    const char* terms[] = {"Zanzibar", "quinoa"};
    rp.vocabulary = terms;
    rp.n_vocabulary = 2;
    rp.prompt = "meeting notes";
    ASSERT_EQ(q::context_tokens(model.m.vocabulary, &rp, 100, ids), AURALIS_STATUS_OK);
    EXPECT_EQ(model.m.vocabulary.decode(ids.data(), int64_t(ids.size())), "Zanzibar quinoa meeting notes");
    // The two parts are encoded apart and then joined, the context with its leading space.
    // Encoding the whole sentence at once could merge characters across the seam and give other
    // ids for the same text.
    std::vector<int32_t> want = model.encode("Zanzibar quinoa");
    const std::vector<int32_t> context = model.encode(" meeting notes");
    want.insert(want.end(), context.begin(), context.end());
    EXPECT_EQ(ids, want);
    rp.vocabulary = nullptr;
    rp.n_vocabulary = 0;
    ASSERT_EQ(q::context_tokens(model.m.vocabulary, &rp, 100, ids), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, model.encode("meeting notes")) << "no space before a context alone";
    log_capture::LogCapture log;
    // The third argument is the most ids the system turn may take. A context that is too long is
    // cut to 3 ids and a warning is logged, but the call still succeeds.
    ASSERT_EQ(q::context_tokens(model.m.vocabulary, &rp, 3, ids), AURALIS_STATUS_OK);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(log.has(auralis::kLogWarning, "qwen3_asr run: ")) << log.all();
    // Text that spells a chat control token is refused. Taken as that token, it would open a new
    // turn in the middle of the system turn.
    rp.prompt = "<|im_start|>";
    EXPECT_EQ(q::context_tokens(model.m.vocabulary, &rp, 100, ids), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST(Qwen3AsrPrompt, ThePromptFramesTheAudioInChatTurns) {
    Model model;
    const q::ChatIds& c = model.m.chat;
    const q::Hparams& h = model.m.hparams;
    const std::vector<int32_t> hint{qf::word_id("language"), qf::marker_id()};
    struct Case {
        std::vector<int32_t> system;
        const std::vector<int32_t>* hint;
        int32_t audio;
    };
    // The second case traced: the prefix is 9 + 2 system ids = 11, the audio fills positions 11 to
    // 13, and the suffix is 6 + 2 hint ids = 8, which makes 22 ids in all.
    for (const Case& k : std::vector<Case>{{{}, nullptr, 130}, {{40, 41}, &hint, 3}}) {
        const q::Prompt p = q::build_prompt(h, c, k.audio, k.system, k.hint);
        std::vector<int32_t> want{c.im_start, c.system, c.nl};
        want.insert(want.end(), k.system.begin(), k.system.end());
        // With the three ids that open the system turn, these six make the fixed prefix of 9. The
        // system text stands between the two groups.
        for (int32_t id : {c.im_end, c.nl, c.im_start, c.user, c.nl, h.audio_start_token_id}) want.push_back(id);
        // One placeholder id for each audio token; `audio_positions` says where they stand.
        want.insert(want.end(), size_t(k.audio), h.audio_token_id);
        // The fixed suffix of 6 ends in an open assistant turn, so a hint appended to it reads as
        // the start of the answer.
        for (int32_t id : {h.audio_end_token_id, c.im_end, c.nl, c.im_start, c.assistant, c.nl}) want.push_back(id);
        if (k.hint != nullptr) want.insert(want.end(), k.hint->begin(), k.hint->end());
        EXPECT_EQ(p.ids, want);
        EXPECT_EQ(p.prefix, 9 + int32_t(k.system.size()));
        EXPECT_EQ(p.suffix, 6 + int32_t(k.hint != nullptr ? k.hint->size() : 0));
        ASSERT_EQ(p.audio_positions.size(), size_t(k.audio));
        EXPECT_EQ(p.audio_positions.front(), p.prefix);
        EXPECT_EQ(p.audio_positions.back(), p.prefix + k.audio - 1);
    }
    // 9 + 130 + 6 = 145: without system text or hint a prompt costs 15 tokens beyond its audio.
    EXPECT_EQ(q::build_prompt(h, c, 130, {}, nullptr).ids.size(), 145u);
}

TEST(Qwen3AsrPrompt, TheAnswerGivesTranscriptRawTextAndLanguage) {
    Model model;
    struct Case {
        std::string decoded;
        bool requested;
        const char* text;
        const char* language;
    };
    // Text after the marker is kept as it is, leading space included. An unknown language name
    // gives an empty language but is still cut off, and whitespace between name and marker is
    // ignored. A requested language is not reported back. Without a marker the whole output is the
    // transcript.
    const std::vector<Case> cases = {
        {"language English<asr_text> Hello there.", false, " Hello there.", "en"},
        {"language Klingon<asr_text>Hi", false, "Hi", ""},
        {"language English  \n<asr_text>Hi", false, "Hi", "en"},
        {"language English<asr_text>Hi", true, "Hi", ""},
        {" no marker at all", false, " no marker at all", ""},
        {"<asr_text>", false, "", ""},
        {"hi", false, "hi", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoded);
        std::vector<int32_t> ids;
        size_t at = 0;
        // Builds the ids a decoder would give: the marker goes in as its own id and only the text
        // around it through the tokenizer. In the first case the marker is found at 16, so
        // characters 0 to 15 are encoded and the search goes on at 26, past the marker's 10
        // characters.
        while (at < c.decoded.size()) {
            const size_t marker = c.decoded.find("<asr_text>", at);
            const std::string text =
                c.decoded.substr(at, marker == std::string::npos ? std::string::npos : marker - at);
            const std::vector<int32_t> part = text.empty() ? std::vector<int32_t>{} : model.encode(text);
            ids.insert(ids.end(), part.begin(), part.end());
            if (marker == std::string::npos) break;
            ids.push_back(qf::marker_id());
            at = marker + 10;
        }
        // The answer ends with the end token, which must show neither in the raw text nor in the
        // transcript.
        ids.push_back(qf::eos_id());
        const q::ParsedOutput out = q::parse_output(model.m, ids, c.requested);
        EXPECT_EQ(out.raw, c.decoded);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.language, c.language);
    }
}

}  // namespace
