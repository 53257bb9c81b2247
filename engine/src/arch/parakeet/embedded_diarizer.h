// The Sortformer diarizer a Parakeet file may carry behind a tensor-name
// prefix: bound at load from the model's own tensors, with its batch norms
// folded on the model's last backend and a front end of its own.
#pragma once

#include <gguf.h>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// When stt.parakeet.diarizer.embedded is true: a fresh diarizer bound under
// stt.parakeet.diarizer.tensor_prefix (default "sortformer."), whose frames
// must be the encoder's (4 with a message otherwise). Nothing is bound when
// the flag is false or absent.
auralis_status bind_embedded_diarizer(const gguf_context* gguf, ParakeetModel& model);

// For a bound diarizer: the batch-norm fold, its front end and the
// diarization feature bit.
auralis_status finish_embedded_diarizer(ParakeetModel& model);

}  // namespace auralis
