// Greedy transcription of random-weight models through auralis_run against
// a plain greedy decoder over the double-precision reference: the same
// suppression written anew, the same tokens, window by window; and the
// legacy file and its GGUF twin transcribe alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "whisper_reference.h"
#include "whisper_transcription.h"

namespace {

using namespace whisper_transcription;

// A random model whose decoder ends at position 24: its position row there
// points hard at one dimension in which only eot's embedding is large.
whisper_fixture::Description ending_model(whisper_fixture::Options o) {
    whisper_fixture::Description d = whisper_fixture::describe(o);
    // The tables are stored row after row, D values each, so row * D is the first value of a row.
    const int64_t D = o.d_model;
    for (whisper_fixture::Weight& w : d.weights) {
        // Both changes hit dimension 0. Logits are products with the token embeddings, so the row
        // computed at position 24 favours eot. With the four prompt tokens of greedy_window at
        // positions 0 to 3, position 24 holds the 21st chosen token, and decoding ends there, well
        // before the limit of 256.
        if (w.name == "dec.pos_emb.weight") w.values[size_t(24 * D)] += 1000.0f;
        if (w.name == "dec.token_embd.weight") w.values[size_t(int64_t(d.ids.eot) * D)] += 8.0f;
    }
    return d;
}

std::string render(const whisper_fixture::Vocabulary& v, const whisper_fixture::TokenIds& ids,
                   const std::vector<int32_t>& tokens) {
    std::string text;
    for (int32_t id : tokens) {
        // Timestamps count in steps of 0.02 s from timestamp_begin: 50 ids past it is written as
        // <|1.00|>. Ids inside the text table give their text, and the remaining special ones
        // their token name.
        if (id >= ids.timestamp_begin) {
            char stamp[24];
            std::snprintf(stamp, sizeof stamp, "<|%.2f|>", (id - ids.timestamp_begin) * 0.02);
            text += stamp;
        } else if (id < int32_t(v.text.size())) {
            text += v.text[size_t(id)];
        } else {
            text += v.tokens[size_t(id)];
        }
    }
    return text;
}

// Greedy tokens of one window without timestamps: suppress lists, arg-max,
// up to eot or 256 tokens. Every choice must win by a clear margin, so the
// engine's single precision cannot pick another.
std::vector<int32_t> greedy_window(const whisper_reference::Reference& ref, const whisper_fixture::Description& d,
                                   const std::vector<float>& block, int64_t frames) {
    // The window is encoded once, while the decoder runs over the whole history again for each
    // token. It is slow but has no cache whose state could be wrong.
    const whisper_reference::Matrix enc = ref.encoder(block, frames);
    const whisper_fixture::TokenIds& t = d.ids;
    std::vector<int32_t> history{t.sot, t.language(0), t.transcribe, t.nots};
    std::vector<int32_t> out;
    while (out.size() < 256) {
        whisper_reference::Matrix row = ref.decoder(enc, frames / 2, history, true);
        for (int32_t id : d.suppress_tokens) row[size_t(id)] = -INFINITY;
        // The begin list applies to the first chosen token only, so it tests out and not history,
        // which already holds the prompt.
        if (out.empty()) {
            for (int32_t id : d.begin_suppress_tokens) row[size_t(id)] = -INFINITY;
        }
        // One pass finds the two largest values. A new best pushes the old one down to second: for
        // 3, 1, 5, 4 the pair goes from indices 0 and 1 to 2 and 0, then to 2 and 3.
        size_t best = 0, second = 1;
        for (size_t i = 0; i < row.size(); ++i) {
            if (row[i] > row[best]) {
                second = best;
                best = i;
            } else if (i != best && row[i] > row[second]) {
                second = i;
            }
        }
        // Checked before the test for eot, so the decision to stop must be as clear as the choice
        // of a token.
        EXPECT_GT(row[best] - row[second], 1e-3) << "the fixture's margin at token " << out.size();
        if (int32_t(best) == t.eot) break;
        out.push_back(int32_t(best));
        history.push_back(int32_t(best));
    }
    return out;
}

auralis_whisper_run_ext greedy_only() {
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    // Without an increment there is no hotter attempt to fall back to, which would sample tokens
    // the reference cannot predict.
    ext.temperature_increment = 0.0f;
    return ext;
}

TEST(WhisperGreedy, TheEngineChoosesTheReferenceDecodersTokensInEveryWindow) {
    whisper_fixture::Options o = tiny();
    o.compact_vocabulary = false;  // every chosen id has its text
    const whisper_fixture::Description d = ending_model(o);
    const whisper_reference::Reference ref(d);
    const whisper_fixture::Vocabulary v = whisper_fixture::vocabulary(d.ids);
    Forced f(d);
    const auralis_whisper_run_ext ext = greedy_only();
    // One window, then one more window of three frames.
    for (double seconds : {2.0, 2.03}) {
        const Result r = f.run(tone(seconds), "en", AURALIS_TIMESTAMPS_NONE, &ext);
        ASSERT_EQ(r.status, AURALIS_STATUS_OK) << seconds;
        // The features are taken from the session after the run, so both decoders start from the
        // same input and a difference can only come from the model or the token choice.
        const std::vector<float>& mel = f.session().mel;
        const int64_t n_frames = int64_t(mel.size()) / 80;
        std::string want;
        // Windows are 200 frames long: 203 frames give one at 0 and one at 200, the second with
        // three real frames.
        for (int64_t seek = 0; seek < n_frames; seek += 200) {
            // Starts as zeros, so a short last window keeps silence after its real frames: with
            // three of them, 197 stay zero.
            std::vector<float> block(200 * 80, 0.0f);
            const int64_t frames = std::min<int64_t>(200, n_frames - seek);
            std::copy(mel.begin() + seek * 80, mel.begin() + (seek + frames) * 80, block.begin());
            // The full 200 frames go in, not the count of real ones, because the padding is part
            // of what the encoder sees.
            want += render(v, d.ids, greedy_window(ref, d, block, 200));
        }
        EXPECT_EQ(r.raw_text, want) << seconds;
        EXPECT_EQ(r.windows, seconds > 2.0 ? 2 : 1);
    }
}

TEST(WhisperGreedy, TheLegacyFileAndItsTwinTranscribeAlike) {
    whisper_fixture::Options o = tiny();
    o.compact_vocabulary = false;
    const whisper_fixture::Description d = whisper_fixture::describe_twin(o);
    const std::string folder = fixture::temp_folder("whisper_twin_run");
    whisper_fixture::legacy_file(d).write(folder + "/m.bin");
    whisper_fixture::gguf_spec(d).write(folder + "/m.gguf");
    const auralis_whisper_run_ext ext = greedy_only();
    std::vector<Result> results;
    for (const char* name : {"/m.bin", "/m.gguf"}) {
        whisper_loading::ModelPtr model = whisper_loading::loaded(folder + name);
        ASSERT_NE(model, nullptr);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        // Both runs use a single thread, so the way work is split cannot account for a difference
        // between the two files.
        sp.n_threads = 1;
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(model.get(), &sp, &session), AURALIS_STATUS_OK);
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.language = "en";
        params.timestamps = AURALIS_TIMESTAMPS_NONE;
        params.extension = &ext;
        const std::vector<float> pcm = tone(3.0);
        Result r;
        r.status = auralis_run(session, pcm.data(), int32_t(pcm.size()), &params);
        r.text = auralis_result_text(session);
        r.raw_text = auralis_result_raw_text(session);
        r.segments.resize(size_t(auralis_result_n_segments(session)));
        for (size_t i = 0; i < r.segments.size(); ++i) {
            auralis_segment_info info;
            auralis_segment_info_init(&info);
            ASSERT_EQ(auralis_result_get_segment(session, int32_t(i), &info), AURALIS_STATUS_OK);
            r.segments[i] = {info.text, info.start_ms, info.end_ms};
        }
        // The texts and segments are read before this, since they belong to the session.
        auralis_session_free(session);
        // Tested after the session is freed, so a failed run does not leave it behind.
        ASSERT_EQ(r.status, AURALIS_STATUS_OK) << name;
        results.push_back(r);
    }
    // Both models went out of scope with their loop pass, so the files are no longer in use.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(results[0].text, results[1].text);
    EXPECT_EQ(results[0].raw_text, results[1].raw_text);
    EXPECT_EQ(results[0].segments, results[1].segments);
    // Two empty transcripts would also be equal; this makes sure there was something to compare.
    EXPECT_FALSE(results[0].raw_text.empty());
}

}  // namespace
