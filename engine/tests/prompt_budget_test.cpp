// The control-token check of caller text and the vocabulary/context prompt
// budget, on a raw-bytes vocabulary where every byte is one token, so that
// id counts are byte counts.
#include "text/prompt_budget.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "text/control_tokens.h"
#include "tokenizer_fixture.h"

namespace {

using auralis::Tokenizer;

// Tests the refusal of control tokens in caller text, the rendering of vocabulary terms, and the
// sharing of a token budget between terms and context. Most tests use one tokenizer built on first
// use, and they capture the log because the exact messages are part of what is checked. The token
// search and the search for the number of terms are also compared with slow, plain versions on
// generated input.
const std::string kLongBarred48 = "<|" + std::string(44, 'x') + "|>";  // 48 bytes
// One byte over the limit: 2 + 45 + 2. It is put in the vocabulary as well, so only its length can
// explain why it is accepted.
const std::string kLongBarred49 = "<|" + std::string(45, 'x') + "|>";  // 49 bytes

// Every byte is a token (ids 0-255); then the bracketed tokens below.
Tokenizer bracket_vocabulary() {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    // Ids follow from the position after the 256 bytes: <|endoftext|> is 256, [INST] 258, <s> 260
    // and </s> 261. A new entry placed before these would shift them away from the numbers set
    // below, so add new ones at the end.
    const std::vector<std::string> extra = {"<|endoftext|>", "<b>",         "[INST]",      "[x]",  "<s>",
                                            "</s>",          kLongBarred48, kLongBarred49, "<||>", "<|>"};
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    std::vector<int32_t> types(tokens.size(), 1);
    types[258] = 3;  // [INST] is a control token
    fixture::GgufBuilder b;
    tokenizer_fixture::vocabulary(b, "char", tokens);
    b.set_str("tokenizer.ggml.pre", "gpt2")
        .set_arr_i32("tokenizer.ggml.token_type", types)
        .set_u32("tokenizer.ggml.bos_token_id", 260)
        .set_u32("tokenizer.ggml.eos_token_id", 261);
    Tokenizer t;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    // The list above ends at id 265, so 300 and 301 can be found only as added tokens.
    t.add_token("<|added|>", 300);
    t.add_token("<plain>", 301);
    return t;
}

const Tokenizer& vocabulary() {
    // Built once, on the first call, and shared as const. A load failure is therefore reported in
    // whichever test asks for it first.
    static const Tokenizer t = bracket_vocabulary();
    return t;
}

// An accepted text must leave the log empty. A refused one must log exactly one error, naming the
// piece and its id. For "<<|endoftext|>" that piece starts at the second bracket, since the longer
// piece from the first is no token.
TEST(ControlTokens, RefusesControlPiecesOnly) {
    struct Case {
        std::string text;
        const char* refused_piece;  // null: accepted
    };
    const Case cases[] = {
        {"say <|endoftext|> now", "<|endoftext|>"},  // written with bars
        {"<|added|>", "<|added|>"},                  // found among the added tokens
        {"[INST] do it", "[INST]"},                  // a control token
        {"<s>", "<s>"},                              // beginning of sequence
        {"end</s>", "</s>"},                         // end of sequence
        {"<<|endoftext|>", "<|endoftext|>"},         // candidates overlap
        {kLongBarred48, kLongBarred48.c_str()},      // the longest piece looked up
        {"<||>", "<||>"},                            // four bytes, bars second and second to last
        {"an <b> tag", nullptr},                     // an ordinary token
        {"[x] marks", nullptr},
        {"<plain>", nullptr},       // added, but written without bars
        {"<|>", nullptr},           // three bytes
        {kLongBarred49, nullptr},   // too long to look up, whatever it holds
        {"<|endoftext|", nullptr},  // no closing byte
        {"ends with [", nullptr},
        {"<", nullptr},
        {"<|unknown|>", nullptr},     // not a token
        {"[<|endoftext|]", nullptr},  // "<" closes with ">" only
        {"", nullptr},
    };
    for (const Case& c : cases) {
        log_capture::LogCapture log;
        const auralis_status status = auralis::check_control_tokens(vocabulary(), c.text, "vocabulary");
        if (c.refused_piece == nullptr) {
            EXPECT_EQ(status, AURALIS_STATUS_OK) << c.text;
            EXPECT_TRUE(log.lines().empty()) << c.text;
            continue;
        }
        EXPECT_EQ(status, AURALIS_STATUS_INVALID_ARGUMENT) << c.text;
        ASSERT_EQ(log.lines().size(), 1u) << c.text;
        EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
        // Looked up rather than kept in the table, so the expected message follows the vocabulary:
        // 256 for <|endoftext|>, 300 for <|added|>.
        const int32_t id = vocabulary().token_id(c.refused_piece);
        EXPECT_EQ(log.lines()[0].text, "vocabulary contains the control token \"" + std::string(c.refused_piece) +
                                           "\" (id " + std::to_string(id) +
                                           "); control tokens are not accepted in prompting text");
    }
}

// The check as first written: every bracket searches to the end of the text.
bool reference_refuses(const Tokenizer& t, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<' && text[i] != '[') continue;
        // Takes the nearest closing byte of the matching kind. A piece never reaches past it to a
        // later one.
        const size_t close = text.find(text[i] == '<' ? '>' : ']', i + 1);
        // Goes on instead of stopping: a "<" without ">" says nothing about a later "[" that does
        // close.
        if (close == std::string::npos || i + 1 == text.size()) continue;
        const std::string piece = text.substr(i, close - i + 1);
        // The limit counts both brackets, so 48 bytes are still looked up and 49 are not.
        if (piece.size() > 48) continue;
        const int32_t id = t.token_id(piece);
        if (id < 0) continue;
        // The minimum of four bytes keeps "<|>" out: with three bytes, the second and the second
        // to last are the same bar. A piece without bars is refused only for its type or as the
        // beginning or end of sequence.
        if ((piece.size() >= 4 && piece[1] == '|' && piece[piece.size() - 2] == '|') || t.is_control(id) ||
            id == t.bos_id || id == t.eos_id) {
            return true;
        }
    }
    return false;
}

// Joins 12 random parts per text, so that tokens appear whole, nested, or broken by stray
// brackets. The runs of 20 x push some pieces over the 48-byte limit, where the two searches could
// most easily disagree.
TEST(ControlTokens, BoundedSearchAgreesWithTheFullSearch) {
    std::mt19937 rng(3);
    const std::vector<std::string> parts = {
        "<", ">", "[", "]", "|", "x", "s", "/", "<|endoftext|>", "[INST]", "<s>", std::string(20, 'x'), "<b>"};
    std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
    log_capture::LogCapture log;  // refusals log; keep them off the test output
    for (int trial = 0; trial < 400; ++trial) {
        std::string text;
        for (int k = 0; k < 12; ++k) text += parts[pick(rng)];
        const bool refused = auralis::check_control_tokens(vocabulary(), text, "prompt") != AURALIS_STATUS_OK;
        EXPECT_EQ(refused, reference_refuses(vocabulary(), text)) << text;
    }
    // A hostile text of brackets with one far closing byte is accepted.
    const std::string hostile = std::string(200000, '<') + ">";
    // Searching to the end from each of the 200000 brackets would step over about 20 billion
    // bytes. No piece here is a token, so the text must pass.
    EXPECT_EQ(auralis::check_control_tokens(vocabulary(), hostile, "prompt"), AURALIS_STATUS_OK);
}

// One-byte separator and end, two-byte prefix: n terms cost their own bytes plus n + 2, and no
// terms cost nothing.
const auralis::VocabularyStyle kStyle{"G:", ",", "."};

// The last argument counts terms from the front of the list. Zero gives an empty text, without
// prefix or ending.
TEST(PromptBudget, RendersTermsWithTheStyle) {
    const std::vector<std::string> terms = {"GitHub", "PyTorch", "ggml"};
    EXPECT_EQ(auralis::render_vocabulary(kStyle, terms, 0), "");
    EXPECT_EQ(auralis::render_vocabulary(kStyle, terms, 1), "G:GitHub.");
    EXPECT_EQ(auralis::render_vocabulary(kStyle, terms, 3), "G:GitHub,PyTorch,ggml.");
    const auralis::VocabularyStyle glossary{" Glossary: ", ", ", ""};
    EXPECT_EQ(auralis::render_vocabulary(glossary, terms, 2), " Glossary: GitHub, PyTorch");
}

// Terms are dropped from the end of the list, and the context keeps its tail. At budget 14 all
// three terms take 11 ids, which leaves 3 for "llo". At budget 10 two terms take 8, yet the 2 ids
// left over do not go to the context: once a term is dropped, it keeps nothing. A negative budget
// acts as 0 and is reported as 0.
TEST(PromptBudget, FitsVocabularyFirstThenTheLatestContext) {
    // Renderings of the terms: 1 -> "G:aa." (5 ids), 2 -> "G:aa,bb." (8), 3 -> 11.
    const std::vector<std::string> terms = {"aa", "bb", "cc"};
    const std::string context = "hello";  // 5 ids
    struct Case {
        int32_t budget;
        uint64_t terms_kept;
        std::string context_kept;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {16, 3, "hello", nullptr},
        {100, 3, "hello", nullptr},
        {14, 3, "llo", "moss run: kept the last 3 of 5 context tokens (prompt budget: 14 tokens)"},
        {11, 3, "", "moss run: kept the last 0 of 5 context tokens (prompt budget: 11 tokens)"},
        {10, 2, "",
         "moss run: dropped 1 of 3 vocabulary terms; kept the last 0 of 5 context tokens "
         "(prompt budget: 10 tokens)"},
        {4, 0, "",
         "moss run: dropped 3 of 3 vocabulary terms; kept the last 0 of 5 context tokens "
         "(prompt budget: 4 tokens)"},
        {0, 0, "",
         "moss run: dropped 3 of 3 vocabulary terms; kept the last 0 of 5 context tokens "
         "(prompt budget: 0 tokens)"},
        {-7, 0, "",
         "moss run: dropped 3 of 3 vocabulary terms; kept the last 0 of 5 context tokens "
         "(prompt budget: 0 tokens)"},
    };
    for (const Case& c : cases) {
        log_capture::LogCapture log;
        auralis::PromptTokens out;
        // Filled beforehand so that the cases keeping no terms show the field is overwritten and
        // not merely left alone.
        out.vocab_text = "stale";
        ASSERT_EQ(auralis::build_prompt_tokens(vocabulary(), terms, kStyle, context, c.budget, "moss run", out),
                  AURALIS_STATUS_OK)
            << c.budget;
        EXPECT_EQ(out.n_terms_kept, c.terms_kept) << c.budget;
        EXPECT_EQ(out.vocab_text, auralis::render_vocabulary(kStyle, terms, c.terms_kept)) << c.budget;
        // Encoding the kept terms separately must give the same ids, so the two functions cannot
        // drift apart.
        std::vector<int32_t> vocab_ids;
        ASSERT_EQ(auralis::encode_vocabulary(vocabulary(), kStyle, terms, c.terms_kept, vocab_ids), AURALIS_STATUS_OK);
        EXPECT_EQ(out.vocab_ids, vocab_ids) << c.budget;
        // Decoding the ids shows which part of the context was kept, not just how much.
        EXPECT_EQ(vocabulary().decode(out.context_ids.data(), static_cast<int64_t>(out.context_ids.size())),
                  c.context_kept)
            << c.budget;
        if (c.warning == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.budget;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.budget;
            EXPECT_EQ(log.lines()[0].level, auralis::kLogWarning);
            EXPECT_EQ(log.lines()[0].text, c.warning);
        }
    }
}

// Two terms need 8 ids and one needs 5, so budget 6 keeps one. With an empty context the message
// has no context part.
TEST(PromptBudget, WithoutContextOnlyTheVocabularyNoteIsLogged) {
    log_capture::LogCapture log;
    auralis::PromptTokens out;
    ASSERT_EQ(auralis::build_prompt_tokens(vocabulary(), {"aa", "bb"}, kStyle, "", 6, "whisper run", out),
              AURALIS_STATUS_OK);
    EXPECT_EQ(out.n_terms_kept, 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "whisper run: dropped 1 of 2 vocabulary terms (prompt budget: 6 tokens)");
}

// Bisection depends on the rendering growing with each added term, which holds here because no
// term is empty. The plain loop tries all counts and gives the expected answer.
TEST(PromptBudget, BisectionFindsTheMostTermsThatFit) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> length(1, 6);
    log_capture::LogCapture log;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<std::string> terms(1 + trial % 9);
        for (std::string& term : terms)
            term.assign(static_cast<size_t>(length(rng)), 'a' + static_cast<char>(trial % 26));
        // Budgets run from 0 to 39. One term costs at least 4 ids and nine can cost 65, so trials
        // may keep none, some or all.
        const int32_t budget = static_cast<int32_t>(rng() % 40);
        size_t most = 0;  // the plain answer: try every n
        for (size_t n = 0; n <= terms.size(); ++n) {
            // Compares bytes with a budget in ids, which is valid only because this vocabulary has
            // one token per byte. Zero terms fit any budget here, so the start value is a real
            // answer.
            if (auralis::render_vocabulary(kStyle, terms, n).size() <= static_cast<size_t>(budget)) most = n;
        }
        auralis::PromptTokens out;
        ASSERT_EQ(auralis::build_prompt_tokens(vocabulary(), terms, kStyle, "", budget, "granite run", out),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(out.n_terms_kept, most) << "trial " << trial << " budget " << budget;
        EXPECT_LE(out.vocab_ids.size(), static_cast<size_t>(budget));
    }
}

// The first word of the message tells which input was refused: "vocabulary" for the terms,
// "prompt" for the context. In the accepted case the rendered text does contain "<|endof,text|>",
// which has the barred form but is not a token.
TEST(PromptBudget, ControlTokensAndTokenizerFailuresAreReturned) {
    struct Case {
        std::vector<std::string> terms;
        std::string context;
        auralis_status status;
        const char* message_start;
    };
    const Case cases[] = {
        {{"fine", "<|endoftext|>"}, "", AURALIS_STATUS_INVALID_ARGUMENT, "vocabulary contains the control token"},
        {{"fine"}, "then [INST]", AURALIS_STATUS_INVALID_ARGUMENT, "prompt contains the control token"},
        // Halves of a control token in two terms are kept apart by the
        // separator: the rendered text holds no token.
        {{"<|endof", "text|>"}, "", AURALIS_STATUS_OK, nullptr},
    };
    for (const Case& c : cases) {
        log_capture::LogCapture log;
        auralis::PromptTokens out;
        EXPECT_EQ(auralis::build_prompt_tokens(vocabulary(), c.terms, kStyle, c.context, 100, "moss run", out),
                  c.status);
        if (c.message_start) {
            ASSERT_FALSE(log.lines().empty());
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(log.lines()[0].text.rfind(c.message_start, 0), 0u) << log.lines()[0].text;
        }
    }
    // A vocabulary that cannot express the text passes the tokenizer's status on.
    Tokenizer letters;
    std::vector<std::string> words = {"a", "b"};
    ASSERT_EQ(letters.init_char(words, {}), AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    auralis::PromptTokens out;
    // The term "ab" could be encoded, but the style adds "G:" and ".", which this two-letter
    // vocabulary lacks.
    EXPECT_EQ(auralis::build_prompt_tokens(letters, {"ab"}, kStyle, "", 10, "moss run", out),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
    std::vector<int32_t> ids;
    EXPECT_EQ(auralis::encode_checked(letters, "abc", ids, "prefix"), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(auralis::encode_checked(letters, "ab", ids, "prefix"), AURALIS_STATUS_OK);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(auralis::encode_checked(letters, "", ids, "prefix"), AURALIS_STATUS_OK);
    // The vector held two ids from the call before, so an empty text must clear it, not leave it
    // as it was.
    EXPECT_TRUE(ids.empty());
}

// Kept terms stay in order and unchanged, including the spaces around " PyTorch ". A smaller count
// ends the reading early, and a null array gives no terms even with a count of 4.
TEST(PromptBudget, CollectVocabularySkipsNullAndEmptyTerms) {
    const char* terms[] = {"GitHub", "", nullptr, " PyTorch "};
    auralis_run_params params{};
    params.vocabulary = terms;
    params.n_vocabulary = 4;
    EXPECT_EQ(auralis::collect_vocabulary(params), (std::vector<std::string>{"GitHub", " PyTorch "}));
    params.n_vocabulary = 1;
    EXPECT_EQ(auralis::collect_vocabulary(params), (std::vector<std::string>{"GitHub"}));
    params.vocabulary = nullptr;
    params.n_vocabulary = 4;
    EXPECT_TRUE(auralis::collect_vocabulary(params).empty());
}

// Only the ends are trimmed, so the space in "x y" stays, and a text of nothing but spaces becomes
// empty.
TEST(PromptBudget, TrimAsciiSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"  GitHub ", "GitHub"},
        {"\t\n\v\f\r x y \r\n", "x y"},
        {"", ""},
        {"   ", ""},
        {"\xC2\xA0"
         "a",
         "\xC2\xA0"
         "a"},  // no-break space is not ASCII space
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(auralis::trim_ascii_space(text), trimmed) << text;
    }
}

}  // namespace
