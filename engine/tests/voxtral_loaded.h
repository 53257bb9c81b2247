// What the Voxtral run tests read of a loaded fixture: its session as the
// architecture's own, and run parameters of one task.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"
#include "voxtral_fixture.h"

namespace voxtral_fixture {

inline auralis::voxtral::VoxtralSession& session_of(const Loaded& loaded) {
    return *static_cast<auralis::voxtral::VoxtralSession*>(loaded.session());
}

inline auralis_run_params run_params(int32_t task = AURALIS_TASK_TRANSCRIBE) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.task = task;
    return rp;
}

}  // namespace voxtral_fixture
