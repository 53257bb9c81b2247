/*
 * Turns one clip's logits into the session's result in two stages. The greedy path is first
 * collapsed into emissions and stripped of the silent classes; the surviving ids then give the
 * text and their frames give the token times. Text and tokens come from one list, so they describe
 * the same ids in the same order.
 */
#include "arch/medasr/medasr_decode.h"

#include <ggml.h>

#include <algorithm>
#include <string>

#include "blocks/decoding/greedy.h"

namespace auralis::medasr {

namespace {

bool silent(int32_t id) { return id >= kMedAsrFirstSilentClass && id <= kMedAsrLastSilentClass; }

auralis_token timed(const Tokenizer& tokenizer, const DecodedToken& decoded, int64_t ms_per_frame) {
    auralis_token token;
    token.id = decoded.id;
    token.text = tokenizer.token_text(decoded.id);
    token.confidence = 0.0f;
    // At 40 ms per frame, an emission at frame 3 spans 120 to 160 ms.
    token.start_ms = int64_t(decoded.frame) * ms_per_frame;
    token.end_ms = token.start_ms + ms_per_frame;
    token.segment = 0;
    token.word = -1;
    return token;
}

}  // namespace

void ctc_greedy_decode(const float* logits, int32_t V, int32_t T, int32_t blank_id, std::vector<DecodedToken>& out) {
    out.clear();
    ctc_greedy_path(logits, T, V, blank_id, out);
    // Filtering comes after the collapse so that a silent class still separates repeats: picks 5 2
    // 5 become 5 5, where filtering first would leave a single 5.
    out.erase(std::remove_if(out.begin(), out.end(), [](const DecodedToken& d) { return silent(d.id); }), out.end());
}

auralis_status medasr_ctc_logits_to_text(MedAsrSession& session, const MedAsrModel& model, const float* logits,
                                         int32_t T, int32_t V) {
    const int64_t start = ggml_time_us();
    std::vector<DecodedToken> decoded;
    ctc_greedy_decode(logits, V, T, model.hparams.blank_id, decoded);
    session.decode_us = ggml_time_us() - start;
    std::vector<int32_t> ids;
    for (const DecodedToken& d : decoded) ids.push_back(d.id);
    const Tokenizer& tokenizer = model.vocabulary;
    session.raw_text = tokenizer.decode(ids.data(), int64_t(ids.size()));
    // An empty raw text compares unequal to the space, so substr(1) is reached only with at least
    // one character.
    session.text = session.raw_text.compare(0, 1, " ") == 0 ? session.raw_text.substr(1) : session.raw_text;
    session.valid = true;
    session.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    session.tokens.clear();
    const int64_t ms_per_frame = medasr_ms_per_frame(model.hparams);
    for (const DecodedToken& d : decoded) session.tokens.push_back(timed(tokenizer, d, ms_per_frame));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::medasr
