// The multitalker run: the embedded diarizer finds who speaks when, each
// active speaker's speech is recognised with the encoder steered towards
// that speaker (by the streaming or the offline path), and the transcripts
// are merged in time order with 1-based speakers and speaker turns.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/multitalker_attribution.h"
#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"
#include "blocks/sortformer/sortformer_stream_config.h"

namespace auralis {

// The run of a clip with diarize ON on a model with an embedded diarizer.
auralis_status parakeet_multitalker(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                    int32_t n_samples, const auralis_run_params& params);

// The embedded diarizer over the clip: on success the session's diarizer
// state holds `frames` rows of max_speakers probabilities, and `elapsed_us`
// is the diarization's time (the front end's excluded).
auralis_status parakeet_diarize(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                int32_t n_samples, int32_t& frames, int64_t& elapsed_us);

// The diarizer's stream in the chunks of the cache-aware encoder.
SortformerStreamConfig aligned_diarizer_config(const SortformerHparams& diarizer, const ParakeetHparams& hp);

// The times every speaker's recognition adds up.
struct MultitalkerTimes {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// The default path: every active speaker's own cache-aware stream over the
// chunks near its speech.
auralis_status parakeet_multitalker_stream(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                           int32_t n_samples, const auralis_run_params& params,
                                           const SpeakerProbabilities& p, const std::vector<int32_t>& active,
                                           bool gathered, std::vector<SpeakerResult>& results, MultitalkerTimes& times);

}  // namespace auralis
