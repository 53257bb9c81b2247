// The encoder phase of a single-clip run: the clip's chunk layout known
// from its sample count (which refuses a clip too long for the context, in a
// batch too), then its features cut into chunks, subsampled, and run through
// the encoder graph into the session's audio embeddings.
#pragma once

#include <cstdint>

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_timings.h"
#include "auralis.h"

namespace auralis::qwen3_asr {

// The chunk layout of a clip of n_samples samples, before its front end;
// 17 after the input-too-long line (led by `op`, naming clip `clip` of a
// batch when it is 0 or more) when its audio tokens, the fixed prompt and
// `hint` language-hint tokens leave no room for output within n_ctx. A
// layout without chunks is not checked.
auralis_status clip_layout(const QwenAsrModel& model, int32_t n_samples, int32_t n_ctx, int32_t hint, const char* op,
                           int32_t clip, ChunkLayout& layout);

// Fills session.enc_out with layout.valid_tokens rows of output_dim floats
// from the features in session.mel. Makes the session's compute context and
// scheduler. 4, 7 or 8 after one line.
auralis_status encode_clip(QwenAsrSession& session, const QwenAsrModel& model, const ChunkLayout& layout,
                           RunTimings& timings);

}  // namespace auralis::qwen3_asr
