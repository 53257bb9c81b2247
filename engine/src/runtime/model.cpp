/*
 * Sets up the base state of a loaded model and keeps its language lists in step with the C-style
 * arrays in its capabilities. Each setter stores the strings first, then rebuilds the pointer
 * views over them.
 */
#include "runtime/model.h"

namespace {

// Points `views` at the characters of `texts`; null data for an empty list.
const char* const* make_views(const std::vector<std::string>& texts, std::vector<const char*>* views) {
    views->clear();
    views->reserve(texts.size());
    for (const std::string& text : texts) views->push_back(text.c_str());
    return views->empty() ? nullptr : views->data();
}

}  // namespace

auralis_model::auralis_model() { caps.struct_size = sizeof caps; }

auralis_model::~auralis_model() noexcept(false) = default;

const auralis::Tokenizer* auralis_model::tokenizer() const { return nullptr; }

namespace auralis {

void set_model_languages(auralis_model* model, std::vector<std::string> codes) {
    model->languages = std::move(codes);
    // The views hold c_str() pointers into the stored strings, so they must be built after the
    // move. Editing model->languages directly would leave caps.languages pointing at stale
    // characters.
    model->caps.languages = make_views(model->languages, &model->language_views);
    model->caps.n_languages = static_cast<int32_t>(model->languages.size());
}

void set_model_target_languages(auralis_model* model, std::vector<std::string> codes) {
    model->target_languages = std::move(codes);
    model->caps.target_languages = make_views(model->target_languages, &model->target_language_views);
    model->caps.n_target_languages = static_cast<int32_t>(model->target_languages.size());
}

}  // namespace auralis
