// Greedy RNN-T decoding of one chunk of a stream, continuing from the
// predictor state and last token the previous chunk left.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_decoder.h"
#include "arch/parakeet/transducer_graphs.h"
#include "auralis.h"

namespace auralis {

// Decodes T frames of d floats (frame-major) whose first frame is stream frame
// `frame_offset`, appending tokens to `out`. On success `state` and
// `last_token` hold what the next chunk continues from; after a failure they
// keep their values from before the call (a state of the wrong size is reset
// to zeros first, with no last token). 1 for bad arguments or a width that
// is not the decoder's, 2 for a head that is not RNN-T, 8 for graph failures
// and the iteration cap.
auralis_status rnnt_stream_decode(const ParakeetDecoder& decoder, const float* frames, int32_t t, int32_t d,
                                  PredictorState& state, int32_t& last_token, int32_t frame_offset, int32_t n_threads,
                                  std::vector<DecodedToken>& out);

}  // namespace auralis
