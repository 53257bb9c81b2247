/*
 * Screens a run before any prompt is built, testing pointers first because the later steps read
 * through them.
 */
#include "family/encdec/encdec_entry.h"

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

namespace auralis {

auralis_status encdec_run_ready(auralis_session* session, const float* samples, int32_t n_samples,
                                const char* no_frontend_message) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The cast checks nothing at run time, so the session's model must really be an EncDecModel.
    const auto& model = *static_cast<const EncDecModel*>(session->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.mel == nullptr) {
        engine_log(kLogError, "%s", no_frontend_message);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
