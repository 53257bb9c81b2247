// The Moonshine Streaming decoder for one utterance: the family's decoder
// graph over the model's own output head, and the step driver that builds,
// allocates and computes it for one token, uploads its inputs, dumps its
// intermediates when asked, and returns the next token.
#pragma once

#include <cstdint>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "family/moonshine/moonshine_decoder_graphs.h"

namespace auralis {

MoonshineDecoderView moonshine_streaming_decoder_view(const MoonshineStreamingModel& model);

// What the steps of one decode share.
struct MoonshineStreamingStepState {
    MoonshineStreamingSession& session;
    const MoonshineStreamingModel& model;
    int32_t frames = 0;          // cross frames T
    bool dumps_allowed = false;  // the decode may dump
    int32_t token = 0;           // the token produced by the last step
    int32_t n_pos = 0;           // positions filled so far
};

// Feeds `token` at n_past (n must be 1) and stores the next token in the
// state; the cache and the state's position become n_past + 1. With `dump`
// the full graph dumps its intermediates; a `dump_name` dumps the raw
// logits under it. 1 for n other than 1, 4 when the graph cannot be built
// (also for a position the cache does not hold), 7 or 8.
auralis_status moonshine_streaming_decoder_step(MoonshineStreamingStepState& state, int32_t n, int32_t n_past,
                                                int32_t token, bool dump, const char* dump_name);

}  // namespace auralis
