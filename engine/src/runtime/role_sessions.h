// Sessions of the analysis roles. The model's role table makes the session;
// the runtime then gives it what every session needs from its caller: the
// model, the thread count and the abort callback. A voice-activity session
// also starts its first stream here, so it is ready for process.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/session.h"

struct auralis_model;

namespace auralis {

struct RoleSessionOptions {
    int32_t n_threads = 0;  // 0 or less: the default count
    AbortCallback abort_cb = nullptr;
    void* abort_user_data = nullptr;
};

// Each leaves *out null on failure: 1 without a model or out pointer;
// AURALIS_STATUS_ROLE_NOT_SERVED when the model lacks the role bit;
// AURALIS_STATUS_NOT_IMPLEMENTED when its architecture has no such table or
// the table no create slot; AURALIS_STATUS_OUT_OF_MEMORY when the table
// made no session.
auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options, auralis_vad_session** out);
auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options, auralis_langid_session** out);
auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options,
                                 auralis_diarize_session** out);

// Destroys a session of any role (null does nothing); the model stays. A
// throw during teardown is logged and goes no further.
void free_role_session(SessionCore* session);

}  // namespace auralis
