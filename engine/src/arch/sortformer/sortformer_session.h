// Diarization sessions of a Sortformer model and the operations of its
// diarization table: every call computes the clip's features and streams
// the whole clip (nothing but the scheduler carries over between calls).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "blocks/sortformer/sortformer_stream_state.h"
#include "runtime/role_ops.h"
#include "runtime/session.h"

namespace auralis {

// The SFDR extension of a diarization call (24 bytes, little-endian).
struct SortformerDiarizeExt {
    uint64_t struct_size = sizeof(SortformerDiarizeExt);
    uint32_t tag = AURALIS_TAG_SFDR;
    uint32_t reserved0 = 0;
    uint32_t latency_preset = 0;  // SortformerPreset
    uint32_t reserved1 = 0;
};
static_assert(sizeof(SortformerDiarizeExt) == 24);

struct SortformerSession : auralis_diarize_session {
    ~SortformerSession() override;

    std::vector<float> features;  // n_mels rows of n_frames values
    SortformerStreamState stream;
};

int32_t sortformer_max_speakers(const auralis_model* model);
auralis_diarize_session* sortformer_create_session();

// 1 without a record, for a tag other than SFDR or a latency preset above 3;
// 14 for an SFDR record shorter than 24 bytes.
auralis_status sortformer_check_params(const DiarizeParams* params);

// 1 without an attached Sortformer model, samples, parameters or output, or
// with n_samples <= 0; 13 when the abort callback answers true (before the
// features or a chunk); otherwise the front end's or the stream's status.
// On failure the output is not written.
auralis_status sortformer_diarize(auralis_diarize_session* session, const float* pcm, int32_t n_samples,
                                  const DiarizeParams* params, DiarizeOutput* out);

// The whole clip through the shared encoder graph, then the projection, the
// transformer and the head, for the debug dumps only.
auralis_status sortformer_forward_offline(SortformerSession* session, const SortformerModel& model, int32_t n_mels,
                                          int32_t n_frames);

}  // namespace auralis
