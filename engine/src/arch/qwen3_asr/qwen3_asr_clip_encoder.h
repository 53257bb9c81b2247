// The encoder phase of a single-clip run: the clip's features cut into
// chunks, subsampled, and run through the encoder graph into the session's
// audio embeddings.
#pragma once

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_timings.h"
#include "auralis.h"

namespace auralis::qwen3_asr {

// Fills session.enc_out with layout.valid_tokens rows of output_dim floats
// from the features in session.mel. Makes the session's compute context and
// scheduler. 4, 7 or 8 after one line.
auralis_status encode_clip(QwenAsrSession& session, const QwenAsrModel& model, const ChunkLayout& layout,
                           RunTimings& timings);

}  // namespace auralis::qwen3_asr
