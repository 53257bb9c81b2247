// A Voxtral Realtime model description loaded through the public API with
// one session of two threads, and runs of it: the shared road of the graph
// and run tests on the CPU and on Vulkan.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"
#include "voxtral_realtime_fixture.h"

namespace voxtral_realtime_fixture {

// A description written to a file of its own, removed with the object.
struct TempModelFile {
    explicit TempModelFile(const fixture::ModelSpec& description)
        : folder(fixture::temp_folder("voxtral_realtime")), path(folder + "/model.gguf") {
        description.write(path);
    }
    ~TempModelFile() { std::filesystem::remove_all(folder); }
    TempModelFile(const TempModelFile&) = delete;
    TempModelFile& operator=(const TempModelFile&) = delete;
    std::string folder;
    std::string path;
};

// A description loaded through the public API with one session of two
// threads, and runs of it.
class Loaded : private TempModelFile, public fixture::LoadedSession {
public:
    explicit Loaded(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU)
        : TempModelFile(description), LoadedSession(path, backend) {}

    const auralis::voxtral_realtime::Model& model() const { return model_as<auralis::voxtral_realtime::Model>(); }
    auralis::voxtral_realtime::Session& session() { return session_as<auralis::voxtral_realtime::Session>(); }

    // A run with the draft count in arch_option; its status.
    auralis_status run(const std::vector<float>& samples, int32_t arch_option = -1) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.arch_option = arch_option;
        return auralis_run(&session(), samples.data(), int32_t(samples.size()), &rp);
    }
    std::string text() {
        const char* t = auralis_result_text(&session());
        return t != nullptr ? t : "";
    }
};

}  // namespace voxtral_realtime_fixture
