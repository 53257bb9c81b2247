// The Granite prompt for each variant and task: the exact instruction and
// system texts in the role layout, the plain layout without role pieces,
// the keyword list, the transcript prefix, and the refused combinations.
#include "arch/granite_speech/granite_speech_prompt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_language.h"
#include "granite_speech_loaded.h"
#include "log_capture.h"

namespace {

using auralis::granite::GranitePrompt;
using granite_speech_fixture::Loaded;
using granite_speech_fixture::Options;

// Checks the token ids that granite_build_prompt places before and after the audio slots. Each
// table row pairs a model description with a request: the fixture writes and loads the model file,
// turns the request into run parameters, and rebuilds the expected prefix and suffix piece by
// piece from the loaded vocabulary. Whole id vectors are compared, not text, so a missing space or
// a control token in the wrong place shows up. Refused requests are judged by status and log line
// alone. The language table at the end needs no model.
constexpr const char* kDefaultInstruction = "can you transcribe the speech into a written format?";
// Expected for every variant except the plus one, the 2b variant included, although that one has
// an instruction of its own.
constexpr const char* kSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// The dates are literal text, so the expected ids do not change with the day the test runs.
constexpr const char* kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You "
    "are a helpful AI assistant";
// The leading space belongs to the expected ids: the suffix starts with the instruction, and a
// text with and without the space may encode differently.
constexpr const char* kWordInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
    "centiseconds, e.g. hello [T:45] world [T:82]";
constexpr const char* kSpeakerInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
    "before speaker turns.";

// Kept at namespace scope because params_of hands out a pointer to it that must outlive the call.
// The order matters: the budget test expects the first term to be the one that is kept.
const char* const kTerms[] = {"Zorblax", "Quintessa"};

// Stands for the control tokens while a layout is spelled out; Ids::special turns each into the id
// of the loaded model.
enum Special : int32_t { SOR, EOR, EOT };

// A request in plain values whose defaults ask for plain transcription, so a row names only what
// differs. It must stay an aggregate, and designated initializers must follow the order of the
// fields here.
struct Ask {
    int32_t task = AURALIS_TASK_TRANSCRIBE;
    const char* target = nullptr;
    int32_t timestamps = AURALIS_TIMESTAMPS_AUTO;
    int32_t diarize = AURALIS_TOGGLE_DEFAULT;
    // True passes both entries of kTerms; false leaves the vocabulary fields as
    // auralis_run_params_init set them.
    bool vocabulary = false;
    const char* prefix = nullptr;
};

// One row of the table. When status is not OK, instruction and transcript are never read, which is
// why refused rows leave the instruction empty.
struct Case {
    const char* name;
    Options model;
    Ask run;
    auralis_status status;
    std::string instruction;  // the expected instruction, keywords included
    // Part of a line the log must hold, for refusals as well as warnings. Empty means the log is
    // not checked, not that it must be silent.
    const char* warning = "";
    // Null means the suffix must end right at the assistant's end-of-role token.
    const char* transcript = nullptr;  // expected at the end of the suffix
};

// Puts the variant first for the table's sake; with_tasks takes the two feature flags before it.
// Both flags default to a model that advertises neither word times nor speakers.
Options variant_model(const char* variant, bool words = false, bool speakers = false) {
    return granite_speech_fixture::with_tasks(words, speakers, variant);
}

class GraniteSpeechPrompt : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechPrompt() : ModelFiles("granite_speech_prompt") {}

    // Starts from the API's own defaults, so fields that Ask lacks keep them. The result borrows
    // the target, prefix and term pointers. A temporary Ask is fine, because those pointers lead
    // to string literals and kTerms, not into the Ask itself.
    static auralis_run_params params_of(const Ask& run) {
        auralis_run_params p;
        auralis_run_params_init(&p);
        p.task = run.task;
        p.target_language = run.target;
        p.timestamps = run.timestamps;
        p.diarize = run.diarize;
        if (run.vocabulary) {
            p.vocabulary = kTerms;
            // Must match the length of kTerms, since the array is passed as a bare pointer.
            p.n_vocabulary = 2;
        }
        p.prefix = run.prefix;
        return p;
    }

    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
    // failed encoding is reported with its text, and the caller goes on with whatever ids there
    // are.
    static std::vector<int32_t> encode(const Loaded& loaded, const std::string& text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(loaded.model().vocabulary.encode(text, ids), AURALIS_STATUS_OK) << text;
        return ids;
    }

    // Collects expected ids in call order. Each text call is encoded by itself, so splitting or
    // joining calls can change the ids; keep the pieces cut where the layouts below cut them. It
    // refers to the loaded model, which must outlive it.
    struct Ids {
        const Loaded& loaded;
        std::vector<int32_t> ids;
        Ids& text(const std::string& t) {
            const std::vector<int32_t> piece = encode(loaded, t);
            ids.insert(ids.end(), piece.begin(), piece.end());
            return *this;
        }
        // Takes the id straight from the model's special tokens, so the expectation does not rest
        // on how the vocabulary encodes the token's spelling.
        Ids& special(Special s) {
            const auto& sp = loaded.model().special;
            ids.push_back(s == SOR ? sp.start_of_role : s == EOR ? sp.end_of_role : sp.end_of_text);
            return *this;
        }
    };

    // A closed system turn, then a user turn left open after its end-of-role token. The audio
    // slots and the instruction that follow therefore fall inside the user's turn.
    static std::vector<int32_t> role_prefix(const Loaded& l, const char* system) {
        Ids w{l, {}};
        w.special(SOR).text("system").special(EOR).text(system).special(EOT).text("\n");
        w.special(SOR).text("user").special(EOR);
        return w.ids;
    }
    // Closes the user's turn after the instruction and opens the assistant's, with no end-of-text
    // after it. A transcript is encoded as a piece of its own behind the role, so decoding
    // continues from it.
    static std::vector<int32_t> role_suffix(const Loaded& l, const std::string& instruction, const char* transcript) {
        Ids w{l, {}};
        w.text(instruction).special(EOT).text("\n").special(SOR).text("assistant").special(EOR);
        if (transcript != nullptr) w.text(transcript);
        return w.ids;
    }
};

// Two rows that look alike differ on purpose: the plus variant asks " can you transcribe" without
// keywords but " Can you transcribe", with a capital, when a vocabulary is given.
TEST_F(GraniteSpeechPrompt, RoleLayoutForEachVariantAndTask) {
    const std::string keywords = " Keywords: Zorblax, Quintessa";
    const char* plus = "granite-speech-4.1-2b-plus";
    const char* b2 = "granite-speech-4.1-2b";
    const char* vocab_translate = "vocabulary is not supported with translation";
    const char* vocab_task = "vocabulary applies to plain transcription only";
    // Three outcomes are covered. A feature the model does not advertise falls back to the default
    // instruction with status OK; a vocabulary that does not suit the task is dropped with a
    // warning, also with status OK; contradictory or incomplete requests return INVALID_ARGUMENT.
    // Translation with a vocabulary shows the variant's part: 2b appends the keywords, plus drops
    // them.
    const Case cases[] = {
        {"no variant", variant_model(""), {}, AURALIS_STATUS_OK, kDefaultInstruction},
        {"other variant", variant_model("granite-speech-3.3"), {}, AURALIS_STATUS_OK, kDefaultInstruction},
        {"2b",
         variant_model(b2),
         {},
         AURALIS_STATUS_OK,
         "transcribe the speech with proper punctuation and capitalization."},
        {"plus", variant_model(plus), {}, AURALIS_STATUS_OK, " can you transcribe the speech into a written format?"},
        {"translate code",
         variant_model(""),
         {.task = AURALIS_TASK_TRANSLATE, .target = "de"},
         AURALIS_STATUS_OK,
         "translate the speech to German."},
        {"translate upper-case code",
         variant_model(""),
         {.task = AURALIS_TASK_TRANSLATE, .target = "ZH-CN"},
         AURALIS_STATUS_OK,
         "translate the speech to Mandarin."},
        {"translate without target",
         variant_model(""),
         {.task = AURALIS_TASK_TRANSLATE},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "",
         "requires auralis_run_params.target_language"},
        {"translate empty target",
         variant_model(""),
         {.task = AURALIS_TASK_TRANSLATE, .target = ""},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "",
         "requires auralis_run_params.target_language"},
        {"translate unadvertised",
         variant_model(""),
         {.task = AURALIS_TASK_TRANSLATE, .target = "klingon"},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "",
         "target_language 'klingon' is not advertised"},
        {"word timestamps",
         variant_model("", true),
         {.timestamps = AURALIS_TIMESTAMPS_WORD},
         AURALIS_STATUS_OK,
         kWordInstruction},
        {"word timestamps unadvertised",
         variant_model(""),
         {.timestamps = AURALIS_TIMESTAMPS_WORD},
         AURALIS_STATUS_OK,
         kDefaultInstruction},
        {"speakers",
         variant_model("", false, true),
         {.diarize = AURALIS_TOGGLE_ON},
         AURALIS_STATUS_OK,
         kSpeakerInstruction},
        {"speakers without the feature",
         variant_model(""),
         {.diarize = AURALIS_TOGGLE_ON},
         AURALIS_STATUS_OK,
         kDefaultInstruction},
        {"speakers and word timestamps",
         variant_model("", true, true),
         {.timestamps = AURALIS_TIMESTAMPS_WORD, .diarize = AURALIS_TOGGLE_ON},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "",
         "mutually exclusive"},
        {"vocabulary", variant_model(""), {.vocabulary = true}, AURALIS_STATUS_OK, kDefaultInstruction + keywords},
        {"vocabulary on plus",
         variant_model(plus),
         {.vocabulary = true},
         AURALIS_STATUS_OK,
         " Can you transcribe the speech into a written format?" + keywords},
        {"vocabulary with translation on 2b",
         variant_model(b2),
         {.task = AURALIS_TASK_TRANSLATE, .target = "fr", .vocabulary = true},
         AURALIS_STATUS_OK,
         "translate the speech to French." + keywords},
        {"vocabulary with translation on plus",
         variant_model(plus),
         {.task = AURALIS_TASK_TRANSLATE, .target = "fr", .vocabulary = true},
         AURALIS_STATUS_OK,
         "translate the speech to French.",
         vocab_translate},
        {"vocabulary with word timestamps",
         variant_model("", true),
         {.timestamps = AURALIS_TIMESTAMPS_WORD, .vocabulary = true},
         AURALIS_STATUS_OK,
         kWordInstruction,
         vocab_task},
        {"vocabulary with speakers",
         variant_model("", false, true),
         {.diarize = AURALIS_TOGGLE_ON, .vocabulary = true},
         AURALIS_STATUS_OK,
         kSpeakerInstruction,
         vocab_task},
        {"transcript prefix",
         variant_model(""),
         {.prefix = "Hello there"},
         AURALIS_STATUS_OK,
         kDefaultInstruction,
         "",
         "Hello there"},
        {"transcript prefix with word timestamps",
         variant_model("", true),
         {.timestamps = AURALIS_TIMESTAMPS_WORD, .prefix = "Hello"},
         AURALIS_STATUS_INVALID_ARGUMENT,
         "",
         "transcript prefix is supported in plain transcription only"},
        {"transcript prefix with a control token",
         variant_model(""),
         {.prefix = "a<|audio|>"},
         AURALIS_STATUS_INVALID_ARGUMENT,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each row, because variant and features are properties of the model file.
        Loaded loaded(write(c.model), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const auralis_run_params p = params_of(c.run);
        // Made after loading, so that only lines from building the prompt can satisfy the check.
        log_capture::LogCapture log;
        GranitePrompt prompt;
        // The keyword budget of 1000 leaves room for both terms. Being fatal, a wrong status ends
        // the whole table at this row.
        ASSERT_EQ(auralis::granite::granite_build_prompt(loaded.model(), &p, 1000, prompt), c.status) << log.all();
        if (c.warning[0] != '\0') {
            EXPECT_TRUE(log.has(c.warning)) << log.all();
        }
        // Nothing is expected of the prompt's contents after a refusal.
        if (c.status != AURALIS_STATUS_OK) continue;
        const bool is_plus = c.model.variant == plus;
        EXPECT_EQ(prompt.prefix, role_prefix(loaded, is_plus ? kPlusSystem : kSystem));
        EXPECT_EQ(prompt.suffix, role_suffix(loaded, c.instruction, c.transcript));
    }
}

// With null parameters the instruction must still follow the variant, hence a 2b model rather than
// one without a variant. No keywords are asked for, so a budget of 0 does no harm.
TEST_F(GraniteSpeechPrompt, NoParametersIsPlainTranscription) {
    Loaded loaded(write(variant_model("granite-speech-4.1-2b")), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    GranitePrompt prompt;
    ASSERT_EQ(auralis::granite::granite_build_prompt(loaded.model(), nullptr, 0, prompt), AURALIS_STATUS_OK);
    EXPECT_EQ(prompt.suffix,
              role_suffix(loaded, "transcribe the speech with proper punctuation and capitalization.", nullptr));
}

// Without role tokens the layout is ordinary text. The second run shows that a transcript prefix
// is then ignored with status OK and leaves the same ids as the first, where the role layout would
// append it.
TEST_F(GraniteSpeechPrompt, PlainLayoutWithoutRolePiecesDropsTheTranscriptPrefix) {
    Options o;
    o.role_pieces = false;
    Loaded loaded(write(o), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const Ask runs[] = {{}, {.prefix = "Hello"}};
    for (const Ask& run : runs) {
        const auralis_run_params p = params_of(run);
        GranitePrompt prompt;
        ASSERT_EQ(auralis::granite::granite_build_prompt(loaded.model(), &p, 1000, prompt), AURALIS_STATUS_OK);
        EXPECT_EQ(prompt.prefix, encode(loaded, "USER: "));
        // Instruction and closing marker are encoded as one string, unlike the separate pieces of
        // the role layout.
        EXPECT_EQ(prompt.suffix, encode(loaded, std::string(kDefaultInstruction) + "\n ASSISTANT:"));
    }
}

// The budget is exactly the id count of " Keywords: Zorblax", so one term just fits and ",
// Quintessa" would exceed it. The list must be cut at a whole term, not refused.
TEST_F(GraniteSpeechPrompt, KeywordListIsFittedIntoTheBudgetAndCounted) {
    Loaded loaded(write(variant_model("")), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis_run_params p = params_of({.vocabulary = true});
    const std::vector<int32_t> one_term = encode(loaded, " Keywords: Zorblax");
    GranitePrompt prompt;
    // Starts at a value no count can have, so an output that is never written fails the check.
    int32_t counted = -1;
    ASSERT_EQ(auralis::granite::granite_build_prompt(loaded.model(), &p, int32_t(one_term.size()), prompt, &counted),
              AURALIS_STATUS_OK);
    EXPECT_EQ(counted, int32_t(one_term.size()));
    EXPECT_EQ(prompt.suffix, role_suffix(loaded, std::string(kDefaultInstruction) + " Keywords: Zorblax", nullptr));
}

// Covers two-letter and three-letter codes, a region suffix and full names, in either case.
// "germany" must fail although it begins with "german", and "d e" although it would match without
// its space.
TEST(GraniteSpeechLanguage, NamesForCodesAndNames) {
    const struct {
        const char* input;
        const char* name;  // nullptr: not in the table
    } cases[] = {{"de", "German"},      {"DEU", "German"},   {"fre", "French"},  {"Spanish", "Spanish"},
                 {"pt", "Portuguese"},  {"jpn", "Japanese"}, {"ita", "Italian"}, {"chinese", "Mandarin"},
                 {"zh-CN", "Mandarin"}, {"cmn", "Mandarin"}, {"EN", "English"},  {"english", "English"},
                 {"xx", nullptr},       {"", nullptr},       {"d e", nullptr},   {"germany", nullptr}};
    for (const auto& c : cases) {
        const auto name = auralis::granite::granite_language_name(c.input);
        if (c.name == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.input;
        } else {
            // Fatal, because reading an empty optional on the next line would be undefined.
            ASSERT_TRUE(name.has_value()) << c.input;
            EXPECT_EQ(*name, c.name) << c.input;
        }
    }
}

}  // namespace
