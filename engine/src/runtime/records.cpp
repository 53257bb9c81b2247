#include "runtime/records.h"

namespace auralis {

auralis_model_params default_model_params() {
    auralis_model_params params{};
    params.struct_size = sizeof params;
    return params;
}

auralis_session_params default_session_params() {
    auralis_session_params params{};
    params.struct_size = sizeof params;
    return params;
}

auralis_run_params default_run_params() {
    auralis_run_params params{};
    params.struct_size = sizeof params;
    params.timestamps = AURALIS_TIMESTAMPS_AUTO;
    params.arch_option = -1;
    return params;
}

}  // namespace auralis
