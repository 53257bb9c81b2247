/*
 * Runs the greedy RNN-T loop over one chunk and carries the decoder's history across calls. The
 * predictor state goes into fresh graphs, the loop advances it together with the last token, and
 * both are copied back on success. Calls must follow stream order, as each starts from what the
 * previous one left.
 */
#include "arch/parakeet/rnnt_stream_decode.h"

#include "base/log.h"

namespace auralis {

auralis_status rnnt_stream_decode(const ParakeetDecoder& decoder, const float* frames, int32_t t, int32_t d,
                                  PredictorState& state, int32_t& last_token, int32_t frame_offset, int32_t n_threads,
                                  std::vector<DecodedToken>& out) {
    if (frames == nullptr || t <= 0 || d <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (decoder.head_kind != ParakeetHeadKind::rnnt) {
        engine_log(kLogError,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is "
                   "not RNN-T");
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    if (d != decoder.d_enc) {
        engine_log(kLogError, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d,
                   decoder.d_enc);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const size_t layers = decoder.predictor.layers.size();
    const int32_t hidden = decoder.predictor.hidden;
    // The token and the state describe the same history, so resetting one without the other would
    // pair a zeroed predictor with an old token.
    if (!predictor_state_fits(state, layers, hidden)) {
        reset_predictor_state(state, layers, hidden);
        last_token = -1;
    }
    TransducerGraphs graphs(decoder, frames, t, decode_threads(n_threads));
    if (!graphs.ready()) return AURALIS_STATUS_BACKEND_ERROR;
    graphs.set_committed(state);
    // The carry is a local copy, so a failing loop cannot disturb the caller's token. The offset
    // is not handed back: after 14 frames at offset 100, the caller must pass 114.
    RnntCarry carry{last_token, frame_offset};
    const auralis_status status =
        rnnt_greedy_loop(graphs, t, greedy_settings(decoder), out, nullptr, &carry, "rnnt-stream");
    if (status != AURALIS_STATUS_OK) return status;
    state = graphs.committed();
    last_token = carry.last_token;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
