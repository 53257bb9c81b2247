// The guards that keep every exception inside the engine: an entry point's
// body runs inside one, and whatever it throws becomes a status and a log
// line naming the entry point.
#pragma once

#include <exception>
#include <new>

#include "auralis.h"
#include "base/log.h"

namespace auralis {

// Out of memory gives AURALIS_STATUS_OUT_OF_MEMORY; anything else thrown
// gives AURALIS_STATUS_BACKEND_ERROR.
template <class Body>
auralis_status guarded_call(const char* entry_point, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        engine_log(kLogError, "%s: out of memory", entry_point);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        engine_log(kLogError, "%s: caught backend exception: %s", entry_point, error.what());
        return AURALIS_STATUS_BACKEND_ERROR;
    } catch (...) {
        engine_log(kLogError, "%s: caught unknown backend exception", entry_point);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
}

// Teardown never reports a failure: a throw is logged as a warning and the
// call returns normally.
template <class Body>
void guarded_teardown(const char* entry_point, Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        engine_log(kLogWarning, "%s: caught backend exception during teardown: %s", entry_point, error.what());
    } catch (...) {
        engine_log(kLogWarning, "%s: caught unknown backend exception during teardown", entry_point);
    }
}

}  // namespace auralis
