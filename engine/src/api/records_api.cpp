// Record initialisers, status texts and the version.
#include <cstring>

#include "auralis.h"
#include "runtime/records.h"
#include "runtime/status_texts.h"

namespace {

// Clears the whole record, then stores its size. The size has to come second, since the memset
// covers struct_size too; the copy getters compare that field with a minimum before they write
// anything.
template <class T>
void zero_with_size(T* record) {
    std::memset(static_cast<void*>(record), 0, sizeof(T));
    record->struct_size = sizeof(T);
}

}  // namespace

extern "C" {

void auralis_model_params_init(auralis_model_params* params) {
    // The whole record is replaced, so a caller must set its own values after this call, not
    // before.
    if (params != nullptr) *params = auralis::default_model_params();
}

void auralis_session_params_init(auralis_session_params* params) {
    if (params != nullptr) *params = auralis::default_session_params();
}

void auralis_run_params_init(auralis_run_params* params) {
    if (params == nullptr) return;
    zero_with_size(params);
    // These two fields have defaults other than plain zeroing, so they are set after it; any
    // further such default belongs here as well.
    params->timestamps = AURALIS_TIMESTAMPS_AUTO;
    params->arch_option = -1;
}

void auralis_whisper_run_ext_init(auralis_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    zero_with_size(ext);
    *ext = auralis::default_whisper_run_ext();
}

void auralis_capabilities_init(auralis_capabilities* caps) {
    // A query record needs no defaults beyond its size, but without this call struct_size would
    // hold whatever the memory held and the getter could refuse it.
    if (caps != nullptr) zero_with_size(caps);
}

void auralis_timings_init(auralis_timings* timings) {
    if (timings != nullptr) zero_with_size(timings);
}

void auralis_token_info_init(auralis_token_info* info) {
    if (info != nullptr) zero_with_size(info);
}

void auralis_word_info_init(auralis_word_info* info) {
    if (info != nullptr) zero_with_size(info);
}

void auralis_segment_info_init(auralis_segment_info* info) {
    if (info != nullptr) zero_with_size(info);
}

void auralis_speaker_turn_info_init(auralis_speaker_turn_info* info) {
    if (info != nullptr) zero_with_size(info);
}

const char* auralis_status_string(auralis_status status) { return auralis::status_text(status); }

const char* auralis_version(void) { return AURALIS_VERSION; }

}  // extern "C"
