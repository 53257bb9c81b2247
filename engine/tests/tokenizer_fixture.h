// Tokenizers for tests: metadata declared with the fixture writer, written
// as a real GGUF file and loaded through Tokenizer::load.
#pragma once

#include <gguf.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "model_spec.h"
#include "text/tokenizer.h"

namespace tokenizer_fixture {

// Writes a file with `write` and loads `tokenizer` from its metadata; the
// status of Tokenizer::load.
template <class Writer>
auralis_status load_written(const Writer& write, auralis::Tokenizer& tokenizer) {
    const std::string folder = fixture::temp_folder("tokenizer");
    const std::string path = folder + "/vocab.gguf";
    write(path);
    gguf_init_params params{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
    const auralis_status status = ctx ? tokenizer.load(ctx) : AURALIS_STATUS_FILE_NOT_FOUND;
    if (ctx) gguf_free(ctx);
    std::filesystem::remove_all(folder);
    return status;
}

inline auralis_status load(const fixture::GgufBuilder& builder, auralis::Tokenizer& tokenizer) {
    return load_written([&](const std::string& path) { builder.write(path); }, tokenizer);
}

inline auralis_status load(const fixture::ModelSpec& description, auralis::Tokenizer& tokenizer) {
    return load_written([&](const std::string& path) { description.write(path); }, tokenizer);
}

// A builder holding a model kind and tokens; tests add the rest.
inline void vocabulary(fixture::GgufBuilder& builder, const std::string& model,
                       const std::vector<std::string>& tokens) {
    builder.set_str("tokenizer.ggml.model", model).set_arr_str("tokenizer.ggml.tokens", tokens);
}

}  // namespace tokenizer_fixture
