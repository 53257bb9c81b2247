// The graph passes of the offline run, each on the session's scheduler with
// a fresh compute context: the encoder into the session's audio rows (the
// whole-clip graph, or chunk by chunk for a clip longer than it takes), the
// prefill of the prompt, the decode after it (one step graph or one
// verification graph, built once and fed pass after pass), and the
// teacher-forced pass that feeds the debug dumps.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis::voxtral_realtime {

// Gives the session an empty compute context of at least `bytes`: its
// current one emptied when that is large enough (graph after graph of a long
// clip reuses one), else a new one; 7 after "voxtral_realtime: compute
// context allocation failed — out of memory."
auralis_status fresh_context(Session& session, size_t bytes);

// Uploads the prefill's ids, the audio rows from the first, positions from 0
// and the causal mask.
void upload_prefill(const PrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio_rows);

// Whether a clip of n_mel_frames frames is longer than the whole-clip
// encoder of the session's attention path takes.
bool past_whole_clip_encoder(const Session& session, int32_t n_mel_frames);

// 17 after a line led by `op` and naming `clip` ("input" in a run,
// "utterance 2" in a batch: see refused_input) when a clip of n_mel_frames
// frames is past the whole-clip encoder and this model's encoder cannot go
// chunk by chunk.
auralis_status check_clip_encodable(const Session& session, const Model& model, int32_t n_mel_frames, const char* op,
                                    const char* clip);

// A clip past the whole-clip encoder, chunk by chunk into `rows`. 17 after
// a line naming `clip` when this model's encoder cannot go chunk by chunk.
auralis_status encode_long_clip(Session& session, const Model& model, const MelFrames& mel, const GraphLabel& label,
                                const char* clip, std::vector<float>& rows);

// Encodes the session's features of n_mel_frames frames into its audio
// rows; n_audio receives their count.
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
