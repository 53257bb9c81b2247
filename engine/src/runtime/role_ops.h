// The role tables of the analysis architectures: voice activity, language
// identification and speaker diarization. An architecture that serves a role
// points its record (arch_ops) at one constant table of its own; the
// loader's role check requires the table for the role bit. Sessions for a
// role are made and freed by open_role_session and free_role_session
// (runtime/role_sessions.h). No public entry point reaches these tables.
//
// Every table begins with a slot that describes the model, followed by the
// session maker and the session's operations. A slot an architecture leaves
// null is an operation it does not offer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "auralis.h"

struct auralis_model;
struct auralis_vad_session;
struct auralis_langid_session;
struct auralis_diarize_session;

namespace auralis {

// The languages a language-identification model tells apart: classifier
// output i belongs to codes[i]. `index` maps every code to its own position
// and every alias to the position of the code it stands for.
struct LabelTable {
    std::vector<std::string> codes;
    std::vector<std::string> names;  // display names, one per code
    std::map<std::string, int32_t> index;
};

// The caller's parameters of a diarization call. Only the extension is
// defined: a tagged record the architecture understands (accepts_extension
// with kExtensionDiarize), or null for none.
struct DiarizeParams {
    uint64_t struct_size = sizeof(DiarizeParams);
    const void* extension = nullptr;
};

// What a diarization call leaves: for every output frame the probability
// (0 to 1) that each speaker slot is active. Frame f covers the audio from
// f * frame_ms to (f + 1) * frame_ms.
struct DiarizeOutput {
    std::vector<float> probs;  // n_frames rows of n_speakers values
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

}  // namespace auralis

// Voice activity: one speech probability per frame of frame_samples samples.
// A session's calls continue one stream until reset_state starts the next.
struct auralis_vad_ops {
    int32_t (*frame_samples)(const auralis_model* model) = nullptr;
    // A new, empty session without a model; null when memory runs out.
    auralis_vad_session* (*create_session)() = nullptr;
    void (*reset_state)(auralis_vad_session* session) = nullptr;
    // pcm holds n_frames * frame_samples samples; probs receives n_frames values.
    auralis_status (*process)(auralis_vad_session* session, const float* pcm, int64_t n_frames, float* probs) = nullptr;
};

// Spoken-language identification: one raw classifier score per label of the
// model's label table, for one clip.
struct auralis_langid_ops {
    const auralis::LabelTable* (*labels)(const auralis_model* model) = nullptr;
    auralis_langid_session* (*create_session)() = nullptr;
    // On success `scores` holds one score per label; on failure it is unchanged.
    auralis_status (*identify)(auralis_langid_session* session, const float* pcm, int32_t n_samples,
                               std::vector<float>* scores) = nullptr;
};

// Speaker diarization: per-frame activity of up to max_speakers speaker
// slots, for one clip. diarize takes only parameters check_params accepted.
struct auralis_diarize_ops {
    int32_t (*max_speakers)(const auralis_model* model) = nullptr;
    auralis_diarize_session* (*create_session)() = nullptr;
    auralis_status (*check_params)(const auralis::DiarizeParams* params) = nullptr;
    auralis_status (*diarize)(auralis_diarize_session* session, const float* pcm, int32_t n_samples,
                              const auralis::DiarizeParams* params, auralis::DiarizeOutput* out) = nullptr;
};
