// Which Whisper runs are accepted before they start: the extension's tag
// and size, fallback temperatures without bound, a transcript prefix with
// segment timestamps or past its limit, and a generic prompt beside the
// extension's own, each refusal with its status and message.
#include "arch/whisper/whisper_validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/whisper/whisper_batch_run.h"
#include "arch/whisper/whisper_temperatures.h"
#include "log_capture.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;

// Validation decodes nothing, so the smallest layers will do.
whisper_fixture::Options small_model() {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 8;
    o.ffn = 16;
    return o;
}

// Each word counts as one token, which lets a test set the length of a prefix by n; the refusal of
// words(224) names 224 tokens. Zero words give an empty text.
std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += i == 0 ? "hello" : " hello";
    return text;
}

TEST(WhisperValidate, RefusesWhatTheRunCannotTake) {
    whisper_graphs::Loaded loaded(whisper_fixture::describe(small_model()));
    ASSERT_TRUE(loaded.ready());
    auralis_session* session = &loaded.session();
    EXPECT_TRUE(aw::whisper_accepts_extension(&loaded.model(), 0, AURALIS_TAG_WHRN));
    // The right tag is not enough: the second argument must match as well.
    EXPECT_FALSE(aw::whisper_accepts_extension(&loaded.model(), 1, AURALIS_TAG_WHRN));
    EXPECT_FALSE(aw::whisper_accepts_extension(&loaded.model(), 0, AURALIS_TAG_PKST));

    // One token on either side of the limit. The cases keep pointers into these strings, so both
    // must outlive the table.
    const std::string fits = words(223), too_long = words(224);
    const char* terms[] = {"term"};
    struct Case {
        const char* what;
        uint64_t ext_size;  // 0: no extension
        // Read only when ext_size is above 0, as is initial_prompt; otherwise no extension is
        // passed.
        uint32_t tag;
        const char* initial_prompt;
        int32_t timestamps;
        const char* prefix;
        int32_t n_vocabulary;
        auralis_status status;
        // Null leaves the log unchecked; otherwise the text must turn up among the logged errors.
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
        // The defaults come first, so each case departs from a valid extension only in the fields
        // set below.
        auralis_whisper_run_ext_init(&ext);
        // The size states which layout the caller was built with: 80 is accepted, and 72 is
        // refused with a status of its own before the other fields count.
        ext.struct_size = c.ext_size;
        ext.tag = c.tag;
        ext.initial_prompt = c.initial_prompt;
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.extension = c.ext_size > 0 ? &ext : nullptr;
        params.timestamps = c.timestamps;
        params.prefix = c.prefix;
        // Set in each case; with a count of 0 the list is treated as absent, so n_vocabulary alone
        // switches it on.
        params.vocabulary = terms;
        params.n_vocabulary = c.n_vocabulary;
        // A capture for each case, so a message from an earlier one cannot satisfy the check.
        log_capture::LogCapture log;
        EXPECT_EQ(aw::whisper_validate_run(session, &params), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
        }
    }
    // Missing run parameters are valid too.
    EXPECT_EQ(aw::whisper_validate_run(session, nullptr), AURALIS_STATUS_OK);
}

// Temperatures climb by the increment until they reach 1.0, with at most 100 steps after the
// first: 0.01 from 0 makes 101 tiers, while 0.0099 would need just over 101 steps and is refused.
// An increment of 0 or a start above 1.0 gives a single tier, however far the start lies from 1.0.
TEST(WhisperValidate, TheFallbackTemperaturesReach1InAHundredSteps) {
    // Refused before any audio is read, by the single and the batched run.
    whisper_graphs::Loaded loaded(whisper_fixture::describe(small_model()));
    ASSERT_TRUE(loaded.ready());
    auralis_session* session = &loaded.session();
    // Both must be refused by name: with NaN each ordering test is false, so a bare step count
    // check could let it pass.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float temperature, increment;
        size_t tiers;  // 0: refused
        // A part of the logged line, so different cases can check its opening, its range or its
        // advice.
        const char* message;
    } cases[] = {
        {0.0f, 0.2f, 6, nullptr},
        {0.0f, 0.01f, 101, nullptr},
        {-1e9f, 0.0f, 1, nullptr},
        {3.0f, 0.2f, 1, nullptr},
        {0.0f, 0.0099f, 0, "whisper run: temperature_increment 0.0099 takes more than 100 steps"},
        {0.0f, 1e-10f, 0, "raise auralis_whisper_run_ext.temperature_increment or auralis_whisper_run_ext.temperature"},
        {-1e9f, 0.2f, 0, "from temperature -1e+09 to 1.0"},
        {-1e6f, 0.2f, 0, "whisper run: temperature_increment 0.2 takes more than 100 steps"},
        {nan, 0.2f, 0, "whisper run: temperature nan is not a finite number"},
        {-inf, 0.2f, 0, "set auralis_whisper_run_ext.temperature"},
        {0.0f, inf, 0, "whisper run: temperature_increment inf is not a finite number"},
        {0.0f, nan, 0, "set auralis_whisper_run_ext.temperature_increment"},
    };
    const std::vector<float> clip(16000, 0.01f);
    // The batch gets the same clip twice, to show that a refusal covers the batch as a whole.
    const float* clips[] = {clip.data(), clip.data()};
    const int32_t counts[] = {int32_t(clip.size()), int32_t(clip.size())};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.temperature << " by " << c.increment);
        auralis_whisper_run_ext ext;
        auralis_whisper_run_ext_init(&ext);
        ext.temperature = c.temperature;
        ext.temperature_increment = c.increment;
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.extension = &ext;
        // Accepted values are checked by the tiers they produce and are not run, which spares a
        // decode for each case.
        if (c.tiers > 0) {
            EXPECT_EQ(aw::whisper_validate_run(session, &params), AURALIS_STATUS_OK);
            EXPECT_EQ(aw::fallback_temperatures(ext).size(), c.tiers);
            continue;
        }
        // Opened before the three calls below, because their messages are counted together.
        log_capture::LogCapture log;
        EXPECT_EQ(aw::whisper_validate_run(session, &params), AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << log.all();
        // The public entry has to give the same refusal as the direct check, so the validation is
        // really wired into it.
        EXPECT_EQ(auralis_run(session, clip.data(), int32_t(clip.size()), &params), AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(aw::whisper_run_batch(session, clips, counts, 2, &params), AURALIS_STATUS_INVALID_ARGUMENT);
        // One line each from the direct check, the single run and the batch. A batch that
        // validated per clip would log twice for its two clips and make four.
        EXPECT_EQ(log.count(c.message), 3u) << log.all();
    }
}

}  // namespace
