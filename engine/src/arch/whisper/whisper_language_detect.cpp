/*
 * Feeds the decoder a single start token in a pass without key-value caches, then compares the
 * language tokens' logits in the one row that results.
 */
#include "arch/whisper/whisper_language_detect.h"

#include <limits>

#include "arch/whisper/whisper_decoder_passes.h"

namespace auralis::whisper {

auralis_status detect_window_language(WhisperSession& session, const WhisperModel& model,
                                      const std::vector<float>& encoder_states, int32_t T_enc, int32_t* token,
                                      std::string* code) {
    DecoderGraph g;
    if (auto st =
            whisper_cacheless_pass(session, model, {model.hparams.decoder_start_token_id}, encoder_states, T_enc, &g);
        st) {
        return st;
    }
    std::vector<float> row;
    read_logit_row(g.logits_raw, 0, row);
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < model.language_token_ids.size() && i < model.language_names.size(); ++i) {
        const int32_t id = model.language_token_ids[i];
        // The negated comparison also skips NaN, which compares false, and a logit of minus
        // infinity, because the search starts there. An id outside the row is passed over rather
        // than read.
        if (id < 0 || size_t(id) >= row.size() || !(row[size_t(id)] > best)) continue;
        best = row[size_t(id)];
        *token = id;
        *code = model.language_names[i];
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
