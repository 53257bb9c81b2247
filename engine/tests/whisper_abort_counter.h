// Test helper: an abort callback that lets a number of checks pass and
// stops the run at the next one.
#pragma once

#include <cstdint>

namespace whisper_abort {

struct AbortAfter {
    int32_t allowed = 0;
    int32_t asked = 0;
    static bool ask(void* data) {
        auto* self = static_cast<AbortAfter*>(data);
        return ++self->asked > self->allowed;
    }
};

}  // namespace whisper_abort
