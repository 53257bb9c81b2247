// The backends a session computes on. A backend carries state of its own
// for every computation: the processor's backend its work buffer, which
// ggml reallocates when a larger plan arrives, and its thread count; a
// graphics backend its command buffers, descriptor sets and staging memory.
// Sessions of one model may run on different threads at once, so each
// session computes on backends of its own, one on each device of the
// model's list. The weights stay in the model's buffers: every backend of a
// device reads the buffers of that device's buffer types.
#pragma once

#include <ggml-backend.h>

#include <vector>

#include "auralis.h"

namespace auralis {

class SessionBackends {
public:
    SessionBackends() = default;
    SessionBackends(const SessionBackends&) = delete;
    SessionBackends& operator=(const SessionBackends&) = delete;
    // Frees them (guarded, last first).
    ~SessionBackends();

    // The session's own backends for the model's list `model_backends`: a
    // new backend on the device of each, in the same order, made on the
    // first call and kept for the next. 8 after "<op>: cannot start a
    // compute backend of the session's own on device <name>", with none
    // kept.
    auralis_status prepare(const std::vector<ggml_backend_t>& model_backends, const char* op);
    // What prepare made; empty before.
    const std::vector<ggml_backend_t>& list() const { return own_; }

private:
    void release();

    std::vector<ggml_backend_t> made_for_;
    std::vector<ggml_backend_t> own_;
};

}  // namespace auralis
