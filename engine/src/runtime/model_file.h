// The load context of one GGUF model file: what the loader has learnt about
// the file before it hands it to an architecture's load_model hook. The hook
// borrows it for the duration of the call; a model never keeps a pointer to
// it afterwards.
#pragma once

#include <map>
#include <string>

#include "gguf.h"

namespace auralis {

struct ModelFile {
    // The path exactly as the caller passed it (UTF-8).
    std::string path;
    // The value of general.architecture.
    std::string architecture;
    // The value of stt.variant; empty when the file has none.
    std::string variant;
    // Every string-valued key of the file; when a key repeats, its first
    // value wins.
    std::map<std::string, std::string> metadata;
    // The open GGUF context, read for metadata only: tensor descriptions are
    // present, no tensor data is read. Owned; freed with the ModelFile.
    gguf_context* gguf = nullptr;

    ModelFile() = default;
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
    ~ModelFile() {
        if (gguf != nullptr) gguf_free(gguf);
    }
};

}  // namespace auralis
