// The steps of one pass of the whole-clip encoder on a session, shared by the
// plain run (one clip) and the batched run (several clips in one graph): a
// fresh compute context, the scheduler and the graph's allocation, the
// prompt, the position table and chunked attention mask, and the
// computation. `op` leads every message ("parakeet run", "parakeet
// run_batch").
#pragma once

#include <cstdint>
#include <span>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// Frees the session's previous compute context and makes a new one without
// data allocation; forgets the last encoder output. 7 when it cannot.
auralis_status fresh_compute_context(ParakeetSession& session, const char* op);

// Creates the session's scheduler over the model's backends on first use,
// resets it and allocates the graph. 8 or 7 on failure.
auralis_status allocate_encoder_graph(ParakeetSession& session, const ParakeetModel& model, ggml_cgraph* graph,
                                      const char* op);

// Fills the prompt's one-hot input, when the graph has one, with the prompt
// id of `language` on every frame of every clip. 10 for a language outside
// the prompt dictionary, 4 for an id the model has no prompt for.
auralis_status upload_prompt(const EncoderGraph& g, const ParakeetHparams& hp, const char* language, const char* op);

// Fills the position table and the chunked attention mask, one mask block
// per clip with its valid length when the attention is chunked. With `dump`
// both are written to the debug dumps.
void upload_attention_inputs(ParakeetSession& session, const EncoderGraph& g, const ParakeetHparams& hp, int64_t t,
                             std::span<const int64_t> valid, bool dump);

// Computes the graph with the session's thread count and stores the
// elapsed time as the session's encode time. 8 when the computation fails,
// logged as "<op>: <step> failed (<ggml status>)".
auralis_status compute_encoder(ParakeetSession& session, ggml_cgraph* graph, const char* op, const char* step);

}  // namespace auralis
