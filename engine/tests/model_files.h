// A test whose model files are written into a temporary folder of its own,
// removed after the test: from a description, or from an architecture
// fixture's options through its `make` function.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"

namespace fixture {

template <class Options, ModelSpec (*Make)(const Options&)>
class ModelFilesTest : public ::testing::Test {
protected:
    explicit ModelFilesTest(const char* stem) : folder_(temp_folder(stem)) {}
    ~ModelFilesTest() override { std::filesystem::remove_all(folder_); }

    // The path of a new file holding `description`, or the model of `o`.
    std::string write(const ModelSpec& description) {
        const std::string path = folder_ + "/model" + std::to_string(files_++) + ".gguf";
        description.write(path);
        return path;
    }
    std::string write(const Options& o) { return write(Make(o)); }

    std::string folder_;
    int files_ = 0;
};

}  // namespace fixture
