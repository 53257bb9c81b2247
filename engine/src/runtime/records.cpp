/*
 * Builds the default parameter records. Value-initialisation with {} zeroes each record, so the
 * functions spell out just struct_size and the fields whose default is not zero. A field added to
 * a record later therefore starts at zero unless it is set here.
 */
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

auralis_whisper_run_ext default_whisper_run_ext() {
    auralis_whisper_run_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = AURALIS_TAG_WHRN;
    ext.max_context_tokens = 223;
    ext.temperature_increment = 0.2f;
    ext.compression_ratio_threshold = 2.4f;
    ext.logprob_threshold = -1.0f;
    ext.no_speech_threshold = 0.6f;
    ext.max_initial_timestamp = 1.0f;
    return ext;
}

}  // namespace auralis
