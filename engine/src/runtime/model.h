// The base of every architecture's model class: what the runtime itself
// reads of a loaded model. The architecture's own fields (weights,
// hyper-parameters, tokenizer, front end, devices) follow in the derived
// class, whose destructor releases them.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/arch_ops.h"

namespace auralis {

class Tokenizer;

// What the encoder-decoder and language-model loaders know of their
// decoder's context, for the generation budgets of their runs.
struct ContextBudget {
    bool present = false;  // the loader filled the fields below
    // Set beside `present` by the encoder-decoder loaders; no run reads it.
    bool enforced = false;
    int32_t context_tokens = 0;      // the decoder's context limit in positions
    int32_t prompt_tokens = 0;       // fixed prompt tokens every run spends
    int32_t generation_reserve = 0;  // tokens kept free for the output
    double ms_per_frame = 0.0;       // audio per encoder frame or audio token
    int64_t kv_elements_per_token = 0;
};

}  // namespace auralis

struct auralis_model {
    auralis_model();
    auralis_model(const auralis_model&) = delete;
    auralis_model& operator=(const auralis_model&) = delete;
    // May throw: auralis_model_free contains and logs whatever a model's
    // teardown throws.
    virtual ~auralis_model() noexcept(false);

    // The model's text tokenizer, or null for a model without text output.
    virtual const auralis::Tokenizer* tokenizer() const;

    // The architecture's record.
    const auralis::arch_ops* ops = nullptr;
    // AURALIS_ROLE_* bits; a speech model's load hook leaves 0 and the
    // loader's role check makes it AURALIS_ROLE_ASR.
    uint32_t roles = 0;
    // From stt.variant, or the architecture's default.
    std::string variant;
    // Every string-valued key of the model file.
    std::map<std::string, std::string> metadata;
    // The name of the backend of the primary device, such as "CPU".
    std::string backend_name;
    ggml_backend_t primary_backend = nullptr;
    // The capabilities the API hands out; its language arrays point into
    // the lists below (see set_model_languages).
    auralis_capabilities caps{};
    // AURALIS_FEATURE_* bits.
    uint64_t features = 0;
    auralis::ContextBudget context_budget;
    // Time the load took, in microseconds (ggml_time_us).
    int64_t load_us = 0;

    std::vector<std::string> languages;
    std::vector<const char*> language_views;
    std::vector<std::string> target_languages;
    std::vector<const char*> target_language_views;
    // Allowed translation pairs as "source>target"; empty allows every pair.
    std::vector<std::string> translation_pairs;
};

namespace auralis {

// Store a language list in the model and point the capabilities at it
// (count and a null array for an empty list). Replaces the previous list.
void set_model_languages(auralis_model* model, std::vector<std::string> codes);
void set_model_target_languages(auralis_model* model, std::vector<std::string> codes);

}  // namespace auralis
