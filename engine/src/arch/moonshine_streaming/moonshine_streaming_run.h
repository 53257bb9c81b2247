// The Moonshine Streaming offline run: pad the clip to whole frames, encode
// it (windowed when long), adapt the frames, fill the cache's cross part and
// decode greedily from decoder_start_token_id until eos, the generation
// budget (6.5 tokens a second of audio plus 24, at most the decoder's
// positions) or a repetition. The stream hooks decode their committed frames
// with the same loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "auralis.h"

namespace auralis {

// The generation budget of T encoder frames.
int32_t moonshine_streaming_budget(const MoonshineStreamingHparams& hp, int32_t T);

// Feeds `token` at position n_past and stores the most likely next token.
using MoonshineStreamingStep =
    std::function<auralis_status(int32_t token, int32_t n_past, bool dump, const char* dump_name, int32_t& next)>;

// The greedy loop: the first step feeds the start token at position 0 (with
// `dump_first`), each later one the previous token. The kept ids (never eos)
// end in `ids`; the session's truncated flag is set at the budget and after a
// repetition (then also the repetition flag); the loop's lines go out at
// debug level when `quiet`, else as warnings. 13 when aborted.
auralis_status moonshine_streaming_greedy(auralis_session& session, const MoonshineStreamingHparams& hp, int32_t budget,
                                          bool dump_first, bool quiet, const MoonshineStreamingStep& step,
                                          std::vector<int32_t>& ids);

// The ids as the session's result: the text without one leading space, one
// segment, and (with `token_records`) one token record per id. Nothing for
// no ids.
void moonshine_streaming_store_result(auralis_session& session, const Tokenizer& vocabulary,
                                      const std::vector<int32_t>& ids, bool token_records = true);

// The greedy decode over T cross frames of a ready cache.
auralis_status moonshine_streaming_decode(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                          int32_t T, const auralis_run_params* params, bool dump_first, bool quiet);

// One clip from encoder to result; the session's result must be clear.
auralis_status moonshine_streaming_run_clip(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                            const float* samples, int32_t n, const auralis_run_params* params);

// The run hook: 18 or 19 when the kept result stopped early.
auralis_status moonshine_streaming_run(auralis_session* session, const float* samples, int32_t n,
                                       const auralis_run_params* params);

}  // namespace auralis
