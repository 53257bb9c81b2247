// Drives the model loader through the public API over arbitrary bytes, twice
// per input: once through the built-in registry (the architectures' own load
// hooks), followed by a run of a short clip whenever the model loads, and
// once through a stand-in architecture that reads every common key with the
// engine's metadata readers. Covers file sniffing, ggml's GGUF parse, the
// readers, the role check, the capability copy and, for files that load, the
// front end, encoder and decoder. Any crash, leak or undefined behaviour is a
// finding; every input must end in a status. Half of the mutations change
// one metadata value or one tensor description of a GGUF input
// (gguf_mutator.h), the others are libFuzzer's own byte-level ones.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/arch_table.h"
#include "auralis.h"
#include "base/gguf_readers.h"
#include "base/log.h"
#include "ggml.h"
#include "gguf_mutator.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/model_readers.h"
#include "runtime/session.h"

namespace {

struct FuzzModel : auralis_model {};

// Reads what a speech architecture's loader reads of the common keys.
auralis_status fuzz_load(const auralis::ModelFile* file, const auralis_model_params* /*params*/, auralis_model** out) {
    auto* model = new FuzzModel();
    *out = model;
    model->variant = file->variant;
    const gguf_context* ctx = file->gguf;
    auralis_status status = auralis::read_capability_flags(ctx, &model->caps);
    if (status != AURALIS_STATUS_OK) return status;
    status = auralis::read_language_lists(ctx, model);
    if (status != AURALIS_STATUS_OK) return status;
    uint32_t rate = 0;
    status = auralis::gguf_req_u32(ctx, "stt.frontend.sample_rate", "fuzz", rate);
    if (status != AURALIS_STATUS_OK) return status;
    model->caps.sample_rate = static_cast<int32_t>(rate);
    int32_t timestamps = 0;
    status = auralis::gguf_opt_i32(ctx, "stt.capability.timestamps", "fuzz", 1, timestamps);
    if (status != AURALIS_STATUS_OK) return status;
    model->caps.timestamps = timestamps;
    std::vector<int32_t> ids;
    auralis::gguf_get_i32_array(ctx, "tokenizer.ggml.token_type", ids);
    std::vector<std::string> tokens;
    auralis::gguf_get_str_array(ctx, "tokenizer.ggml.tokens", tokens);
    return AURALIS_STATUS_OK;
}

auralis_status fuzz_init(auralis_model*, const auralis_session_params*, auralis_session**) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

auralis_status fuzz_run(auralis_session*, const float*, int32_t, const auralis_run_params*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

const auralis::arch_ops kFuzzAsr{
    .name = "parakeet", .load_model = &fuzz_load, .init_context = &fuzz_init, .run = &fuzz_run};
const auralis::arch_ops kFuzzVad{.name = "silero_vad", .load_model = &fuzz_load};
const auralis::arch_ops* const kRecords[] = {&kFuzzAsr, &kFuzzVad};

// The bytes live in an anonymous in-memory file reached through /proc.
struct MemoryFile {
    int fd = memfd_create("auralis-fuzz", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    bool hold(const uint8_t* data, size_t size) const {
        if (fd < 0 || ftruncate(fd, 0) != 0) return false;
        return size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

// Half a second of a quiet tone at 16 kHz: a few encoder frames.
const std::vector<float>& clip() {
    static const std::vector<float> samples = [] {
        std::vector<float> pcm(8000);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * static_cast<float>(std::sin(0.17 * double(i)));
        return pcm;
    }();
    return samples;
}

// True once the run's deadline has passed: a file may ask for long but
// sound work (a Whisper file with a hop of one sample encodes and decodes 160
// windows for half a second of audio), which is slow, not faulty, so a run
// stops after two seconds at its next abort check.
bool past_deadline(void* deadline) {
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Runs the clip on one thread, as the application's warm-up does after a
// load; a model that offers no session is fine.
void run_once(auralis_model* model) {
    auralis_session_params session_params;
    auralis_session_params_init(&session_params);
    session_params.n_threads = 1;
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &session_params, &session) != AURALIS_STATUS_OK) {
        if (session != nullptr) __builtin_trap();
        return;
    }
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    session->abort_cb = past_deadline;
    session->abort_user_data = &deadline;
    const std::vector<float>& pcm = clip();
    auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    (void)auralis_result_text(session);
    auralis_session_free(session);
}

// Loads the file (and runs it when asked); a status and the model pointer
// must agree.
void load_and_free(const std::string& path, bool run) {
    auralis_model* model = nullptr;
    const auralis_status status = auralis_model_load_file(path.c_str(), nullptr, &model);
    if ((status == AURALIS_STATUS_OK) != (model != nullptr)) __builtin_trap();
    if (model != nullptr) {
        auralis_capabilities caps;
        auralis_capabilities_init(&caps);
        auralis_model_get_capabilities(model, &caps);
        for (int32_t i = 0; i < caps.n_languages; ++i) {
            if (caps.languages[i] == nullptr) __builtin_trap();
        }
        if (run) run_once(model);
        auralis_model_free(model);
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    if (seed % 2 == 0) {
        const size_t mutated = mutate_gguf_structure(data, size, max_size, seed / 2);
        if (mutated > 0) return mutated;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile file;
    static const auralis::ArchTable table{std::span<const auralis::arch_ops* const>(kRecords), nullptr, nullptr};
    static const bool quiet = (auralis::set_log_sink(&auralis::log_discard, nullptr),
                               ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr), true);
    (void)quiet;
    if (!file.hold(data, size)) return 0;
    load_and_free(file.path, true);
    const auralis::ScopedArchTable stand_in(table);
    load_and_free(file.path, false);
    return 0;
}
