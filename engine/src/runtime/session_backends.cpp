/*
 * Gives a session its own ggml backends, one started on the device behind each backend of the
 * model. The set is kept while the model's list stays the same and rebuilt as a whole when it
 * differs, so the list is either complete or empty.
 */
#include "runtime/session_backends.h"

#include "base/log.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

ggml_backend_t start_on_device_of(ggml_backend_t model_backend) {
    ggml_backend_dev_t device = model_backend != nullptr ? ggml_backend_get_device(model_backend) : nullptr;
    return device != nullptr ? ggml_backend_dev_init(device, nullptr) : nullptr;
}

const char* device_name_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

}  // namespace

SessionBackends::~SessionBackends() { release(); }

void SessionBackends::release() {
    // Last started, first freed.
    for (auto it = own_.rbegin(); it != own_.rend(); ++it) guarded_backend_free(*it);
    own_.clear();
    made_for_.clear();
}

auralis_status SessionBackends::prepare(const std::vector<ggml_backend_t>& model_backends, const char* op) {
    // Lists are compared by backend handle and order. An empty list never matches here and ends in
    // success with nothing started.
    if (!own_.empty() && made_for_ == model_backends) return AURALIS_STATUS_OK;
    release();
    for (ggml_backend_t model_backend : model_backends) {
        ggml_backend_t backend = start_on_device_of(model_backend);
        if (backend == nullptr) {
            engine_log(kLogError, "%s: cannot start a compute backend of the session's own on device %s", op,
                       device_name_of(model_backend));
            // Drops the backends already started for earlier devices, so a failure on the third
            // leaves none of the first two.
            release();
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        own_.push_back(backend);
    }
    // Recorded only once every backend has started; after a failure the next call tries again from
    // the beginning.
    made_for_ = model_backends;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
