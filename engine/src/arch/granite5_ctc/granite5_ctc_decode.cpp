/*
 * Turns one clip's logits into the session's result: the greedy collapse yields tokens, these are
 * decoded to text both singly and together, and the joint text is cleaned for the result and its
 * segment. Each call overwrites the previous result, so a caller decoding several clips must save
 * each one before the next.
 */
#include "arch/granite5_ctc/granite5_ctc_decode.h"

#include <ggml.h>

#include <algorithm>
#include <string>

#include "base/dump.h"
#include "blocks/decoding/greedy.h"

namespace auralis::granite5_ctc {

namespace {

bool is_blank_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void dump_logits(const float* logits, int32_t frames, int32_t classes, int32_t clip) {
    if (!dump_enabled()) return;
    // A negative clip leaves the name without a suffix; clip 2 of a batch is dumped as
    // dec.ctc_logits.b2.
    const std::string name = clip >= 0 ? "dec.ctc_logits.b" + std::to_string(clip) : std::string("dec.ctc_logits");
    const int64_t dims[2] = {frames, classes};
    dump_host_f32(name.c_str(), logits, int64_t(frames) * classes, dims, 2, "decoder.ctc_logits");
}

}  // namespace

void granite5_ctc_ctc_greedy(const float* logits, int32_t frames, int32_t classes, int32_t blank,
                             std::vector<float>& scratch, std::vector<DecodedToken>& out) {
    out.clear();
    if (logits == nullptr || classes <= 0 || frames <= 0) return;
    // The collapse rewrites its rows in place, so it works on a copy and the caller's logits stay
    // as they were.
    scratch.assign(logits, logits + size_t(frames) * size_t(classes));
    ctc_greedy_collapse(scratch, frames, classes, blank, out);
}

std::string granite5_ctc_clean_text(const std::string& text) {
    std::string clean;
    bool pending_space = false;
    for (char c : text) {
        if (is_blank_space(c)) {
            // A space is only remembered here and written before the next visible character, so
            // leading and trailing white space never reach the output: two spaces, a, tab, line
            // feed, b, space becomes "a b".
            pending_space = !clean.empty();
            continue;
        }
        if (pending_space) clean += ' ';
        pending_space = false;
        clean += c;
    }
    return clean;
}

void granite5_ctc_assemble_result(auralis_session& session, const Tokenizer& tokenizer,
                                  const std::vector<DecodedToken>& tokens, int64_t clip_ms) {
    session.tokens.clear();
    session.words.clear();
    session.segments.clear();
    session.text.clear();
    session.raw_text.clear();
    std::vector<int32_t> ids;
    for (const DecodedToken& decoded : tokens) {
        auralis_token token;
        token.id = decoded.id;
        token.text = tokenizer.decode(&decoded.id, 1);
        token.confidence = decoded.confidence;
        token.word = -1;
        session.tokens.push_back(std::move(token));
        ids.push_back(decoded.id);
    }
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    if (ids.empty()) return;
    session.raw_text = tokenizer.decode(ids.data(), int64_t(ids.size()));
    session.text = granite5_ctc_clean_text(session.raw_text);
    auralis_segment segment;
    segment.text = session.text;
    segment.end_ms = std::max<int64_t>(clip_ms, 0);
    segment.n_tokens = int32_t(session.tokens.size());
    session.segments.push_back(std::move(segment));
}

auralis_status granite5_ctc_decode(Granite5CtcSession& session, const Granite5CtcModel& model, const float* logits,
                                   int32_t frames, int32_t classes, int64_t clip_ms, int32_t clip) {
    dump_logits(logits, frames, classes, clip);
    const int64_t start = ggml_time_us();
    std::vector<DecodedToken> tokens;
    // The scratch is a buffer apart from session.logits, because a batch passes pointers into that
    // one and a vector must not be assigned from its own elements.
    granite5_ctc_ctc_greedy(logits, frames, classes, model.hparams.blank_id, session.clip_logits, tokens);
    granite5_ctc_assemble_result(session, model.vocabulary, tokens, clip_ms);
    session.decode_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite5_ctc
