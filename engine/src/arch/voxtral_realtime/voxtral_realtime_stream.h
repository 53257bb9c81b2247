// The stream hooks of Voxtral Realtime: a caller begins a stream on a
// session, feeds audio in pieces of any size and finishes it; the transcript
// grows while the audio arrives, a fixed delay of audio tokens behind it.
// The optional VRST extension sets the delay and the audio between two
// stream steps.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/arch_ops.h"

namespace auralis {

auralis_status voxtral_realtime_stream_validate(auralis_session* session, const auralis_run_params* params,
                                                const auralis_stream_params* stream);
auralis_status voxtral_realtime_stream_begin(auralis_session* session, const auralis_run_params* params,
                                             const auralis_stream_params* stream);
auralis_status voxtral_realtime_stream_feed(auralis_session* session, const float* samples, int32_t n,
                                            auralis_stream_progress* progress);
auralis_status voxtral_realtime_stream_finish(auralis_session* session, auralis_stream_progress* progress);
void voxtral_realtime_stream_reset(auralis_session* session);
// True for the stream extension VRST only.
bool voxtral_realtime_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

}  // namespace auralis
