// Entry points for sessions: create and free.
#include "api/entry_guard.h"
#include "auralis.h"
#include "runtime/model.h"
#include "runtime/records.h"
#include "runtime/session.h"

namespace {

// The checks before the hook runs, none of which logs; fills the engine's
// copy of the parameters that the hook receives.
auralis_status check_session_request(const auralis_model* model, const auralis_session_params* params,
                                     auralis_session_params* copy) {
    // Must precede the role test, which reads the model.
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if ((model->roles & AURALIS_ROLE_ASR) == 0) return AURALIS_STATUS_ROLE_NOT_SERVED;
    *copy = auralis::default_session_params();
    // The defaults are in place before the caller's record is read over them, so fields that a
    // shorter record lacks keep usable values. The checks below then look at the copy, never at
    // the caller's memory.
    const auralis_status read = auralis::read_caller_record(params, AURALIS_SESSION_PARAMS_MIN_SIZE, copy);
    if (read != AURALIS_STATUS_OK) return read;
    // 0 is let through; only negative counts are refused.
    if (copy->n_threads < 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A range test, so it holds only while the accepted types lie without gaps between these two
    // constants.
    if (copy->kv_type < AURALIS_KV_DEFAULT || copy->kv_type > AURALIS_KV_F16) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Past an older caller's size n_ctx keeps its default, 0.
    if (copy->n_ctx < 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Comes last, so bad parameters are reported as such even for an architecture that has no
    // session hook.
    if (model->ops == nullptr || model->ops->init_context == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    return AURALIS_STATUS_OK;
}

}  // namespace

extern "C" {

auralis_status auralis_session_init(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // The hook receives the address of this local, so the pointer is good only during the call.
    auralis_session_params copy{};
    const auralis_status checked = check_session_request(model, params, &copy);
    if (checked != AURALIS_STATUS_OK) return checked;
    auralis_status status =
        auralis::guarded_call("auralis_session_init", [&] { return model->ops->init_context(model, &copy, out); });
    // A hook that claims success without storing a session would leave the caller with OK and a
    // null pointer, so it is turned into a failure. Reading ops here needs no null test, as the
    // request check has made it.
    if (status == AURALIS_STATUS_OK && *out == nullptr) {
        auralis::engine_log(auralis::kLogError,
                            "auralis_session_init: the '%s' session hook reported success without a session",
                            model->ops->name != nullptr ? model->ops->name : "(unknown)");
        status = AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    // Also covers a hook that stored a session and then threw, since the guard has turned the
    // throw into a status.
    if (status != AURALIS_STATUS_OK && *out != nullptr) {
        auralis_session_free(*out);
        *out = nullptr;
    }
    return status;
}

void auralis_session_free(auralis_session* session) {
    if (session == nullptr) return;
    auralis::guarded_teardown("auralis_session_free", [&] {
        // Read before the delete, since the session's fields are gone afterwards. The model goes
        // last so that it still exists while the session is destroyed; a null here, for a model
        // owned elsewhere, is ignored by auralis_model_free.
        auralis_model* owned = session->owns_model ? session->model : nullptr;
        delete session;
        auralis_model_free(owned);
    });
}

}  // extern "C"
