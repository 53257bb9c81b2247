/*
 * Opens, prepares and frees the sessions of the analysis roles behind one shared template. Each
 * open_role_session overload names its role bit, its table slot in the architecture record and a
 * label for the log, and open_with does the rest: find the table, check the request, call the
 * create slot, then copy in the model and the caller's options. The output pointer is set only
 * after that last step, and the voice-activity overload then resets the new session's stream.
 */
#include "runtime/role_sessions.h"

#include <exception>

#include "base/log.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"

namespace auralis {

namespace {

// Reads the model without a null test, so it may only be called once check_role has passed.
const char* arch_name(const auralis_model* model) {
    return model->ops != nullptr && model->ops->name != nullptr ? model->ops->name : "(unknown)";
}

// The checks before the table is asked for a session.
auralis_status check_role(const auralis_model* model, uint32_t role, bool can_create) {
    // The order decides the status: a model without the role bit gives ROLE_NOT_SERVED even if its
    // architecture has a table with a create slot.
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if ((model->roles & role) == 0) return AURALIS_STATUS_ROLE_NOT_SERVED;
    if (!can_create) return AURALIS_STATUS_NOT_IMPLEMENTED;
    return AURALIS_STATUS_OK;
}

template <class Session>
auralis_status attach(Session* session, auralis_model* model, const RoleSessionOptions& options,
                      const char* role_name) {
    if (session == nullptr) {
        engine_log(kLogError, "open_role_session: the '%s' %s table made no session — out of memory.", arch_name(model),
                   role_name);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    session->model = model;
    session->n_threads = options.n_threads;
    session->abort_cb = options.abort_cb;
    session->abort_user_data = options.abort_user_data;
    return AURALIS_STATUS_OK;
}

template <class Table>
const Table* table_of(const auralis_model* model, const Table* arch_ops::*slot) {
    // The null tests are needed here because open_with looks up the table before check_role has
    // refused a null model.
    return model != nullptr && model->ops != nullptr ? model->ops->*slot : nullptr;
}

// Makes, attaches and hands over a session of one role.
template <class Table, class Session>
auralis_status open_with(auralis_model* model, const RoleSessionOptions& options, uint32_t role,
                         const Table* arch_ops::*slot, const char* role_name, Session** out) {
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const Table* table = table_of(model, slot);
    const auto create = table != nullptr ? table->create_session : nullptr;
    // The bare status test counts every nonzero value as failure, so it relies on
    // AURALIS_STATUS_OK being zero.
    if (auto status = check_role(model, role, create != nullptr); status) return status;
    Session* session = create();
    if (auto status = attach(session, model, options, role_name); status) return status;
    *out = session;
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options, auralis_vad_session** out) {
    const auralis_status status = open_with(model, options, AURALIS_ROLE_VAD, &arch_ops::vad_ops, "VAD", out);
    // An OK status proves that the model, its record and the table are all non-null, so the chain
    // needs no tests of its own. The reset comes after attach, so the slot finds the model already
    // set; a table without the slot skips it.
    if (status == AURALIS_STATUS_OK && model->ops->vad_ops->reset_state != nullptr) {
        model->ops->vad_ops->reset_state(*out);
    }
    return status;
}

auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options,
                                 auralis_langid_session** out) {
    return open_with(model, options, AURALIS_ROLE_LANGID, &arch_ops::langid_ops, "language-identification", out);
}

auralis_status open_role_session(auralis_model* model, const RoleSessionOptions& options,
                                 auralis_diarize_session** out) {
    return open_with(model, options, AURALIS_ROLE_DIARIZE, &arch_ops::diarize_ops, "diarization", out);
}

void free_role_session(SessionCore* session) {
    if (session == nullptr) return;
    try {
        // Deleting a role session through its base pointer needs a virtual destructor in
        // SessionCore.
        delete session;
    } catch (const std::exception& error) {
        engine_log(kLogWarning, "free_role_session: caught an exception during teardown: %s", error.what());
    } catch (...) {
        engine_log(kLogWarning, "free_role_session: caught an unknown exception during teardown");
    }
}

}  // namespace auralis
