// Which Whisper runs are accepted before they start: the extension's tag
// and size, a transcript prefix with segment timestamps or past its limit,
// and a generic prompt beside the extension's own, each refusal with its
// status and message.
#include "arch/whisper/whisper_validate.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;

std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += i == 0 ? "hello" : " hello";
    return text;
}

TEST(WhisperValidate, RefusesWhatTheRunCannotTake) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 8;
    o.ffn = 16;
    whisper_graphs::Loaded loaded(whisper_fixture::describe(o));
    ASSERT_TRUE(loaded.ready());
    auralis_session* session = &loaded.session();
    EXPECT_TRUE(aw::whisper_accepts_extension(&loaded.model(), 0, AURALIS_TAG_WHRN));
    EXPECT_FALSE(aw::whisper_accepts_extension(&loaded.model(), 1, AURALIS_TAG_WHRN));
    EXPECT_FALSE(aw::whisper_accepts_extension(&loaded.model(), 0, AURALIS_TAG_PKST));

    const std::string fits = words(223), too_long = words(224);
    const char* terms[] = {"term"};
    struct Case {
        const char* what;
        uint64_t ext_size;  // 0: no extension
        uint32_t tag;
        const char* initial_prompt;
        int32_t timestamps;
        const char* prefix;
        int32_t n_vocabulary;
        auralis_status status;
        const char* message;
    };
    const Case cases[] = {
        {"no extension", 0, 0, nullptr, AURALIS_TIMESTAMPS_AUTO, nullptr, 0, AURALIS_STATUS_OK, nullptr},
        {"a fresh extension", 80, AURALIS_TAG_WHRN, nullptr, AURALIS_TIMESTAMPS_AUTO, nullptr, 0, AURALIS_STATUS_OK,
         nullptr},
        {"72 bytes", 72, AURALIS_TAG_WHRN, nullptr, AURALIS_TIMESTAMPS_AUTO, nullptr, 0, AURALIS_STATUS_BAD_STRUCT_SIZE,
         nullptr},
        {"a foreign tag", 80, AURALIS_TAG_PKST, nullptr, AURALIS_TIMESTAMPS_AUTO, nullptr, 0,
         AURALIS_STATUS_INVALID_ARGUMENT, nullptr},
        {"a prefix with segments", 0, 0, nullptr, AURALIS_TIMESTAMPS_SEGMENT, "hello", 0,
         AURALIS_STATUS_INVALID_ARGUMENT,
         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {"a prefix of 223 tokens", 0, 0, nullptr, AURALIS_TIMESTAMPS_AUTO, fits.c_str(), 0, AURALIS_STATUS_OK, nullptr},
        {"a prefix of 224 tokens", 0, 0, nullptr, AURALIS_TIMESTAMPS_NONE, too_long.c_str(), 0,
         AURALIS_STATUS_INVALID_ARGUMENT, "whisper run: transcript prefix is 224 tokens; the limit is 223"},
        {"a vocabulary beside an initial prompt", 80, AURALIS_TAG_WHRN, "hello", AURALIS_TIMESTAMPS_AUTO, nullptr, 1,
         AURALIS_STATUS_INVALID_ARGUMENT,
         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
         "initial_prompt/prompt_tokens"},
        {"a vocabulary alone", 80, AURALIS_TAG_WHRN, nullptr, AURALIS_TIMESTAMPS_AUTO, nullptr, 1, AURALIS_STATUS_OK,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auralis_whisper_run_ext ext;
        auralis_whisper_run_ext_init(&ext);
        ext.struct_size = c.ext_size;
        ext.tag = c.tag;
        ext.initial_prompt = c.initial_prompt;
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.extension = c.ext_size > 0 ? &ext : nullptr;
        params.timestamps = c.timestamps;
        params.prefix = c.prefix;
        params.vocabulary = terms;
        params.n_vocabulary = c.n_vocabulary;
        log_capture::LogCapture log;
        EXPECT_EQ(aw::whisper_validate_run(session, &params), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
        }
    }
    EXPECT_EQ(aw::whisper_validate_run(session, nullptr), AURALIS_STATUS_OK);
}

}  // namespace
