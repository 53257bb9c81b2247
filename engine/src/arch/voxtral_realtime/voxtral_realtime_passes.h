// The graph passes of the offline run, each on the session's scheduler with
// a fresh compute context: the whole-clip encoder into the session's audio
// rows, the prefill of the prompt, the decode after it (one step graph or
// one verification graph, built once and fed pass after pass), and the
// teacher-forced pass that feeds the debug dumps.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis::voxtral_realtime {

// Replaces the session's compute context by a new one of `bytes`; 7 after
// "voxtral_realtime: compute context allocation failed — out of memory."
auralis_status fresh_context(Session& session, size_t bytes);

// Uploads the prefill's ids, the audio rows from the first, positions from 0
// and the causal mask.
void upload_prefill(const PrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio_rows);

// Encodes the session's features of n_mel_frames frames into its audio
// rows; n_audio receives their count. 17 when the clip is longer than the
// encoder takes.
auralis_status encode_pass(Session& session, const Model& model, int32_t n_mel_frames, int32_t& n_audio);

// Prefills the prompt over the first prompt.size() audio rows; `first`
// receives the prediction after the prompt.
auralis_status prefill_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt, int32_t& first);

// Decodes after the prefill, greedily (K = 0) or with K drafts per pass,
// over n_audio positions; `output` holds the first token and receives the
// rest.
auralis_status decode_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt, int32_t n_audio,
                           int32_t K, std::vector<int32_t>& output);

// Feeds the prompt and the output (cut or filled to n_audio positions) in
// one prefill and dumps its taps and the logits after the prompt and eight
// tokens later.
auralis_status dump_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt,
                         const std::vector<int32_t>& output, int32_t n_audio);

}  // namespace auralis::voxtral_realtime
