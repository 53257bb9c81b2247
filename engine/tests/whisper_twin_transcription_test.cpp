// A legacy Whisper file and its GGUF twin transcribe a clip through the
// public entry: each run's text starts with the tokens a plain greedy decoder
// picks on the reference model over the run's encoder states, and the two
// files give equal text, raw text and segments.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "auralis.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_greedy_reference.h"
#include "whisper_reference.h"
#include "whisper_run_options.h"

namespace {

using whisper_graphs::Loaded;

struct Transcript {
    std::string text, raw_text;
    std::vector<auralis_segment_info> segments;
    std::vector<std::string> segment_texts;
};

std::vector<float> chirp(int32_t n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(0.02f * float(i) + 1e-6f * float(i) * float(i));
    return pcm;
}

Transcript transcribe(Loaded& loaded, const std::vector<float>& pcm) {
    const whisper_run_options::RunOptions options(AURALIS_TIMESTAMPS_NONE);
    auralis_session* session = &loaded.session();
    Transcript t;
    EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &options.params), AURALIS_STATUS_OK);
    t.text = auralis_result_text(session);
    t.raw_text = auralis_result_raw_text(session);
    for (int32_t i = 0; i < auralis_result_n_segments(session); ++i) {
        auralis_segment_info segment;
        auralis_segment_info_init(&segment);
        EXPECT_EQ(auralis_result_get_segment(session, i, &segment), AURALIS_STATUS_OK);
        t.segment_texts.emplace_back(segment.text != nullptr ? segment.text : "");
        t.segments.push_back(segment);
    }
    return t;
}

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The text of the reference's greedy tokens over the states the run left in
// the session (a clip shorter than the window runs one window).
std::string reference_text(Loaded& loaded, const whisper_reference::Model& reference) {
    const whisper_fixture::TokenIds& ids = loaded.description.ids;
    const std::vector<float> states = whisper_graphs::enc_out_values(loaded.session());
    const whisper_reference::Values enc(states.begin(), states.end());
    const std::vector<int32_t> prompt{ids.sot, ids.language(0), ids.transcribe, ids.nots};
    const std::vector<int32_t> tokens =
        whisper_greedy::reference_greedy(reference, enc, prompt, false, loaded.model().hparams, 50, 6);
    EXPECT_GE(tokens.size(), 3u) << "the random model gives no clear margin";
    std::vector<int32_t> text;
    for (const int32_t t : tokens) {
        if (t < ids.eot) text.push_back(t);
    }
    return trimmed(loaded.model().vocabulary.decode(text.data(), int64_t(text.size())));
}

void expect_equal(const Transcript& x, const Transcript& y) {
    EXPECT_EQ(x.text, y.text);
    EXPECT_EQ(x.raw_text, y.raw_text);
    ASSERT_EQ(x.segments.size(), y.segments.size());
    for (size_t i = 0; i < x.segments.size(); ++i) {
        EXPECT_EQ(x.segments[i].start_ms, y.segments[i].start_ms) << i;
        EXPECT_EQ(x.segments[i].end_ms, y.segments[i].end_ms) << i;
        EXPECT_EQ(x.segment_texts[i], y.segment_texts[i]) << i;
    }
}

TEST(WhisperTwinTranscription, BothFilesDecodeTheReferenceTokensAndAgree) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 2;
    o.d_model = 16;
    o.dec_positions = 64;  // an attempt without eot ends at the context
    const whisper_fixture::Description d = whisper_fixture::describe_twin(o);
    const whisper_reference::Model reference(d);
    Loaded gguf(d, AURALIS_BACKEND_CPU, AURALIS_KV_F32);
    Loaded legacy(d, AURALIS_BACKEND_CPU, AURALIS_KV_F32, true);
    ASSERT_TRUE(gguf.ready());
    ASSERT_TRUE(legacy.ready());
    const std::vector<float> pcm = chirp(16000);

    // Each run computes the features of a whole 30 s window: one run each.
    const Transcript a = transcribe(gguf, pcm);
    const std::string want = reference_text(gguf, reference);
    EXPECT_EQ(a.text.rfind(want, 0), 0u) << a.text << " | " << want;
    expect_equal(a, transcribe(legacy, pcm));
}

}  // namespace
