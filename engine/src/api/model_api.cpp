// Entry points for models: load, free and the model queries.
#include "api/arch_table.h"
#include "api/entry_guard.h"
#include "auralis.h"
#include "runtime/loader.h"
#include "runtime/model.h"
#include "runtime/records.h"

extern "C" {

auralis_status auralis_model_load_file(const char* path, const auralis_model_params* params, auralis_model** out) {
    auralis_status status = auralis::guarded_call("auralis_model_load_file", [&] {
        auralis_status loaded = auralis::load_model_file(auralis::active_arch_table(), path, params, out);
        // With a null out there is no model to look at, so the role check is skipped.
        if (loaded == AURALIS_STATUS_OK && out != nullptr && *out != nullptr) {
            loaded = auralis::validate_roles(*out);
        }
        return loaded;
    });
    // A throw has already become a status here, so this one branch handles both a load that failed
    // after storing a model and a model whose roles were refused. The caller then sees null and
    // has nothing to free.
    if (status != AURALIS_STATUS_OK && out != nullptr && *out != nullptr) {
        auralis_model_free(*out);
        *out = nullptr;
    }
    return status;
}

void auralis_model_free(auralis_model* model) {
    if (model == nullptr) return;
    auralis::guarded_teardown("auralis_model_free", [&] { delete model; });
}

auralis_status auralis_model_get_capabilities(const auralis_model* model, auralis_capabilities* out) {
    if (model == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The size is tested before the role, so a short record is reported as such even when the
    // model lacks the ASR role.
    if (auralis::caller_struct_size(out) < AURALIS_CAPABILITIES_MIN_SIZE) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    if ((model->roles & AURALIS_ROLE_ASR) == 0) return AURALIS_STATUS_ROLE_NOT_SERVED;
    auralis::write_caller_record(model->caps, out);
    return AURALIS_STATUS_OK;
}

bool auralis_model_supports(const auralis_model* model, uint64_t feature) {
    // Every requested bit must be present: features 5 and feature 3 share only bit 1, which is not
    // 3, so the answer is false. Zero is ruled out first because the mask test alone would accept
    // it.
    return model != nullptr && feature != 0 && (model->features & feature) == feature;
}

const char* auralis_model_backend_name(const auralis_model* model) {
    // The text belongs to the model and ends with it.
    return model != nullptr ? model->backend_name.c_str() : "";
}

}  // extern "C"
