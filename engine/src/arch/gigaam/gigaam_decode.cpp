/*
 * Turns one clip's encoder states into the session's transcript by running the greedy decoder that
 * fits the model's head. Both decoders fill the same list of token ids and frames, so one routine
 * builds the text and token records for either head. The session is written only once decoding has
 * succeeded.
 */
#include "arch/gigaam/gigaam_decode.h"

#include <string>
#include <vector>

#include "arch/gigaam/gigaam_ctc.h"
#include "arch/gigaam/gigaam_rnnt.h"
#include "base/dump.h"

namespace auralis::gigaam {

namespace {

void dump_states(const float* states, int32_t frames, int32_t d_model, int32_t utterance) {
    if (!dump_enabled()) return;
    // Clip 2 of a batch is dumped as "dec.enc_out.b2"; a negative index gives the bare name.
    const std::string name = utterance < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(utterance);
    const int64_t dims[2] = {frames, d_model};
    dump_host_f32(name.c_str(), states, int64_t(frames) * d_model, dims, 2, "decoder.enc_out");
}

void fill_result(GigaamSession& session, const Tokenizer& tokenizer, const std::vector<DecodedToken>& decoded) {
    std::vector<int32_t> ids;
    for (const DecodedToken& d : decoded) ids.push_back(d.id);
    session.raw_text = tokenizer.decode(ids.data(), int64_t(ids.size()));
    session.text = session.raw_text.starts_with(' ') ? session.raw_text.substr(1) : session.raw_text;
    session.valid = true;
    session.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    session.tokens.clear();
    for (const DecodedToken& d : decoded) {
        auralis_token token;
        token.id = d.id;
        token.text = tokenizer.token_text(d.id);
        token.confidence = 0.0f;
        // Widened before the multiplication so that it is done in 64 bits. Frame 25 spans 1000 to
        // 1040 ms, and RNN-T tokens emitted at the same frame share one span.
        token.start_ms = int64_t(d.frame) * kGigaamFrameMs;
        token.end_ms = token.start_ms + kGigaamFrameMs;
        token.segment = 0;
        token.word = -1;
        session.tokens.push_back(std::move(token));
    }
}

}  // namespace

auralis_status gigaam_decode(GigaamSession& session, const GigaamModel& model, const float* states, int32_t frames,
                             int32_t d_model, int32_t utterance) {
    const int64_t start = ggml_time_us();
    dump_states(states, frames, d_model, utterance);
    std::vector<DecodedToken> decoded;
    const GigaamHparams& hp = model.hparams;
    const auralis_status status =
        hp.head_kind == GigaamHeadKind::kRnnt
            ? rnnt_greedy_decode(model.head, hp, states, frames, d_model, kGigaamMaxSymbols, decoded)
            : gigaam_ctc_decode(model.head, hp, states, frames, d_model, decoded);
    if (status != AURALIS_STATUS_OK) return status;
    session.decode_us = ggml_time_us() - start;
    fill_result(session, model.vocabulary, decoded);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::gigaam
