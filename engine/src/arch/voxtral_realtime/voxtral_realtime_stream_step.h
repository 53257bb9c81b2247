// One step of a live stream: the mel frames of the audio buffered since the
// last step, the conv front and the encoder chunks that continue from the
// stream's caches, the prefill once enough audio embeddings exist, one
// decoder position per new embedding on a ring cache, and the transcript so
// far published as the session's result. The final step pads the audio's
// end as the offline run does and decodes to the last audio token.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis::voxtral_realtime {

// `text_changed` (may be null) receives whether the published text changed;
// always true for the final step.
auralis_status stream_step(Session& session, const Model& model, bool final, bool* text_changed);

// One segment of `text` from 0 to end_ms as the session's result.
void set_stream_result(Session& session, const std::string& text, int64_t end_ms);

}  // namespace auralis::voxtral_realtime
