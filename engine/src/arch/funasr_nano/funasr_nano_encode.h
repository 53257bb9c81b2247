// The encoder and adaptor of one clip: filterbank rows in, the audio
// embeddings that enter the prompt out.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"

namespace auralis::funasr_nano {

// The T_audio × llm_dim embeddings of T_lfr rows of `features`; both
// passes' compute time is added to encode_us. 1 for no rows, 4 for a graph
// that cannot be built, 7 when a context or a graph cannot be allocated, 8
// for a failed computation (or no scheduler).
auralis_status funasr_nano_encode(FunAsrNanoSession& session, const FunAsrNanoModel& model,
                                  const std::vector<float>& features, int32_t T_lfr, std::vector<float>& audio,
                                  int32_t& T_audio, int64_t& encode_us);

}  // namespace auralis::funasr_nano
