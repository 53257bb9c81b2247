// The record of hooks of one architecture. A loaded model points at its
// architecture's record, and every call that depends on the architecture
// goes through it. A hook an architecture does not provide is null.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_model;
struct auralis_session;

// The streaming parameters the streaming hooks take; only the second field is
// fixed: the architecture's own streaming extension record.
struct auralis_stream_params {
    uint64_t struct_size;
    const void* extension;
};

// Role tables of the analysis models; their members belong to those
// architectures.
struct auralis_diarize_ops;
struct auralis_langid_ops;
struct auralis_vad_ops;

namespace auralis {

struct ModelFile;

// Kinds of extension record an architecture may be asked about.
inline constexpr int32_t kExtensionRun = 0;
inline constexpr int32_t kExtensionStream = 1;
inline constexpr int32_t kExtensionDiarize = 2;

using LoadModelHook = auralis_status (*)(const ModelFile* file, const auralis_model_params* params,
                                         auralis_model** out);
using InitContextHook = auralis_status (*)(auralis_model* model, const auralis_session_params* params,
                                           auralis_session** out);
using RunHook = auralis_status (*)(auralis_session* session, const float* pcm, int32_t n_samples,
                                   const auralis_run_params* params);
using RunBatchHook = auralis_status (*)(auralis_session* session, const float* const* pcm, const int32_t* n_samples,
                                        int32_t n_clips, const auralis_run_params* params);
using StreamValidateHook = auralis_status (*)(auralis_session* session, const auralis_run_params* ignored,
                                              const auralis_stream_params* stream);
using StreamBeginHook = auralis_status (*)(auralis_session* session, const auralis_run_params* params,
                                           const auralis_stream_params* stream);
using StreamFeedHook = auralis_status (*)(auralis_session* session, const float* pcm, int32_t n_samples,
                                          auralis_stream_progress* progress);
using StreamFinishHook = auralis_status (*)(auralis_session* session, auralis_stream_progress* progress);
using StreamResetHook = void (*)(auralis_session* session);
using AcceptsExtensionHook = bool (*)(const auralis_model* model, int32_t kind, uint32_t tag);
using ValidateRunHook = auralis_status (*)(auralis_session* session, const auralis_run_params* params);

// The legacy loaders take the path instead of a ModelFile.
using LegacyLoadHook = auralis_status (*)(const char* path, const auralis_model_params* params, auralis_model** out);

struct arch_ops {
    const char* name = nullptr;  // compared with general.architecture
    LoadModelHook load_model = nullptr;
    InitContextHook init_context = nullptr;
    RunHook run = nullptr;
    RunBatchHook run_batch = nullptr;
    StreamValidateHook stream_validate = nullptr;
    StreamBeginHook stream_begin = nullptr;
    StreamFeedHook stream_feed = nullptr;
    StreamFinishHook stream_finish = nullptr;
    StreamResetHook stream_reset = nullptr;
    AcceptsExtensionHook accepts_extension = nullptr;
    ValidateRunHook validate_run = nullptr;
    const auralis_diarize_ops* diarize_ops = nullptr;
    const auralis_langid_ops* langid_ops = nullptr;
    const auralis_vad_ops* vad_ops = nullptr;
};

}  // namespace auralis
