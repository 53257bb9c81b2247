/*
 * Applies a run's length check to a batch by nulling refused pointers in a copy of the list, so
 * every clip keeps its number.
 */
#include "runtime/clip_refusals.h"

namespace auralis {

std::string refused_input(int32_t clip) { return clip >= 0 ? "utterance " + std::to_string(clip) : "input"; }

std::vector<const float*> clips_within_limits(const float* const* samples, const int32_t* counts, int32_t n_clips,
                                              const ClipLengthCheck& check, std::vector<int32_t>& statuses) {
    std::vector<const float*> kept(samples, samples + n_clips);
    for (int32_t i = 0; i < n_clips; ++i) {
        const size_t c = size_t(i);
        if (kept[c] == nullptr || counts[i] <= 0) continue;
        const auralis_status status = check(i, counts[i]);
        if (status == AURALIS_STATUS_OK) continue;
        statuses[c] = status;
        // Nulled, not erased, so index i still matches counts and statuses.
        kept[c] = nullptr;
    }
    return kept;
}

}  // namespace auralis
