// Damaged model files end in status 4 with an error line, in the files of
// several architectures: a tensor described larger than the data the file
// holds (refused before any buffer is sized from it, the tensors of an
// embedded diarizer included), a tensor stored without dimensions where the
// catalogue expects a vector, metadata text that is not UTF-8, and sizes
// whose product, the longest clip a model takes, passes 64 bits. The good
// file of every row loads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auralis.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "funasr_nano_fixture.h"
#include "gguf.h"
#include "gguf_edit.h"
#include "log_capture.h"
#include "moonshine_streaming_fixture.h"
#include "moss_fixture.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "silero_vad_fixture.h"
#include "whisper_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WATCH_ALLOCATIONS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

// The largest single allocation made while a load runs, as the address
// sanitizer's allocator sees it (ggml's buffers included); in a build
// without the sanitizer nothing is watched and every size reads as 0.
class AllocationWatch {
public:
    AllocationWatch() {
        install();
        largest_ = 0;
        armed_ = true;
    }
    ~AllocationWatch() { armed_ = false; }
    size_t largest() const { return largest_; }

private:
#ifdef WATCH_ALLOCATIONS
    static void on_malloc(const volatile void*, size_t size) {
        if (!armed_) return;
        size_t seen = largest_.load();
        while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
        }
    }
    static void on_free(const volatile void*) {}
    static void install() {
        static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        (void)installed;
    }
#else
    static void install() {}
#endif
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<size_t> largest_{0};
};

// No buffer may come near the size of the tensors the rows describe: the
// fixtures' models are a few hundred kilobytes.
constexpr size_t kLargestAllocation = size_t{16} << 20;
constexpr int64_t kHugeExtent = 2147483647;  // 2^31 - 1

struct Row {
    const char* what;
    std::function<fixture::ModelSpec()> good;
    std::function<void(fixture::ModelSpec&)> describe;  // changes to the description; may be empty
    std::function<void(fixture::GgufEdit&)> edit;       // changes to the written bytes; may be empty
    std::string line;                                   // a part of the load's error line
};

// The tensor appended last, so that every offset ggml checks stays right,
// and then described with extents whose bytes the file does not hold.
void append_tensor(fixture::ModelSpec& s, const std::string& name) {
    s.add_tensor(name, GGML_TYPE_F32, {1}, fixture::Fill::constant(1.0f));
}
void move_last(fixture::ModelSpec& s, const std::string& name) {
    const fixture::TensorSpec kept = *s.tensor(name);
    s.erase_tensor(name);
    s.tensors.push_back(kept);
}
std::function<void(fixture::GgufEdit&)> extents_of(const std::string& name, std::vector<int64_t> extents) {
    return [name, extents](fixture::GgufEdit& e) { e.set_tensor_extents(e.tensor_index(name), extents); };
}

fixture::ModelSpec parakeet() { return parakeet_fixture::make_parakeet_file(parakeet_fixture::Options{}); }
fixture::ModelSpec parakeet_with_vad_head() {
    parakeet_fixture::Options o;
    return parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), o.d_model, 30.0f);
}
fixture::ModelSpec multitalker() {
    parakeet_fixture::Options o;
    o.layers = 1;
    o.d_model = 16;
    o.heads = 2;
    o.d_ff = 32;
    return parakeet_multitalker_fixture::with_embedded_diarizer(
        parakeet_multitalker_fixture::with_speaker_kernels(parakeet_fixture::make_parakeet_file(o), o.d_model));
}
fixture::ModelSpec silero() { return silero_fixture::tiny_spec(); }
fixture::ModelSpec whisper() { return whisper_fixture::gguf_spec(whisper_fixture::tiny_options()); }
fixture::ModelSpec moonshine_streaming() { return moonshine_streaming_fixture::model_description(); }
fixture::ModelSpec moss() { return moss_fixture::model_description(); }
fixture::ModelSpec cohere() { return cohere_fixture::make_cohere_file(cohere_fixture::Options{}); }
fixture::ModelSpec canary_qwen() { return canary_qwen_fixture::model_description(); }
fixture::ModelSpec funasr_nano() { return funasr_nano_fixture::model_description(); }

// Unsigned 32-bit values written over the file's.
std::function<void(fixture::GgufEdit&)> sizes(std::vector<std::pair<std::string, uint32_t>> values) {
    return [values](fixture::GgufEdit& e) {
        for (const auto& [key, value] : values) {
            e.set_value(e.key_index(key), GGUF_TYPE_UINT32, fixture::gguf_scalar_bytes(value));
        }
    };
}

std::vector<Row> rows() {
    const auto extra = [](fixture::ModelSpec& s) { append_tensor(s, "zz.extra"); };
    const std::string extra_line = "short read for tensor \"zz.extra\"";
    const std::string diarizer_bias = "sortformer.diar.spk_head.bias";
    return {
        {"parakeet: an unused tensor of 2^31-1 floats", parakeet, extra, extents_of("zz.extra", {kHugeExtent}),
         "parakeet: " + extra_line},
        {"parakeet: an unused tensor of 8 Mi floats", parakeet, extra, extents_of("zz.extra", {int64_t{1} << 23}),
         "parakeet: " + extra_line},
        {"whisper: an unused tensor of 2^31-1 floats", whisper, extra, extents_of("zz.extra", {kHugeExtent}),
         "whisper: " + extra_line},
        {"silero_vad: an unused tensor of 2^31-1 floats", silero, extra, extents_of("zz.extra", {kHugeExtent}),
         "silero_vad: " + extra_line},
        {"moonshine_streaming: an unused tensor of 2^31-1 floats", moonshine_streaming, extra,
         extents_of("zz.extra", {kHugeExtent}), extra_line},
        {"moss: an unused tensor of 2^31-1 floats", moss, extra, extents_of("zz.extra", {kHugeExtent}),
         "moss: " + extra_line},
        {"parakeet: a diarizer tensor of 2^31-1 floats", multitalker,
         [=](fixture::ModelSpec& s) { move_last(s, diarizer_bias); }, extents_of(diarizer_bias, {kHugeExtent}),
         "parakeet: short read for tensor \"" + diarizer_bias + "\""},
        {"silero_vad: head.bias without dimensions", silero, nullptr, extents_of("head.bias", {}),
         "silero_vad: tensor \"head.bias\" is stored without dimensions (n_dims 0)"},
        {"parakeet: vad.out.bias without dimensions", parakeet_with_vad_head, nullptr, extents_of("vad.out.bias", {}),
         "parakeet: tensor \"vad.out.bias\" is stored without dimensions (n_dims 0)"},
        {"moonshine_streaming: log_k without dimensions", moonshine_streaming, nullptr,
         extents_of("enc.embedder.comp.log_k", {}),
         "tensor \"enc.embedder.comp.log_k\" is stored without dimensions (n_dims 0)"},
        {"moss: an instruction that is not UTF-8", moss, nullptr,
         [](fixture::GgufEdit& e) {
             e.set_value(e.key_index("stt.moss.prompt_instruction"), GGUF_TYPE_STRING,
                         fixture::gguf_string_bytes(" hello \xFF world"));
         },
         "moss: stt.moss.prompt_instruction is not valid UTF-8 text"},
        // The longest clip a model takes, in milliseconds, is a product of
        // sizes: of these, it passes 64 bits.
        {"cohere: a subsampling factor of 2^31-1 and a hop of 2^24+1", cohere, nullptr,
         sizes({{"stt.cohere.encoder.subsampling_factor", 2147483647u}, {"stt.frontend.hop_length", 16777217u}}),
         "cohere: stt.cohere.encoder.subsampling_factor is 2147483647; a factor must be within [1, 65536]"},
        {"canary_qwen: a context and a hop of 2^31-1", canary_qwen, nullptr,
         sizes({{"stt.canary_qwen.decoder.max_position_embeddings", 2147483647u},
                {"stt.frontend.hop_length", 2147483647u}}),
         "canary_qwen: stt.canary_qwen.decoder.max_position_embeddings is 2147483647; a size must be within [1, "
         "16777216]"},
        {"funasr_nano: a stacking advance of 2^31-1 and a context of 2^24", funasr_nano, nullptr,
         sizes({{"stt.funasr_nano.decoder.max_position_embeddings", 1u << 24}, {"stt.frontend.lfr_n", 2147483647u}}),
         "funasr_nano: stt.frontend.lfr_n is 2147483647; a stacking factor must be within [1, 64]"},
    };
}

class ModelFileRefusals : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("model_file_refusals"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const fixture::ModelSpec& spec, const std::function<void(fixture::GgufEdit&)>& edit) {
        const std::string path = folder_ + "/model" + std::to_string(count_++) + ".gguf";
        spec.write(path);
        if (edit) {
            fixture::GgufEdit bytes(fixture::read_file(path));
            edit(bytes);
            fixture::write_file(path, bytes.bytes());
        }
        return path;
    }

    std::string folder_;
    int count_ = 0;
};

auralis_model_params cpu_params(bool no_mmap) {
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    params.no_mmap = no_mmap;
    return params;
}

TEST_F(ModelFileRefusals, GoodFilesLoad) {
    for (const Row& row : rows()) {
        fixture::ModelSpec spec = row.good();
        if (row.describe) row.describe(spec);
        const std::string path = write(spec, nullptr);
        const auralis_model_params params = cpu_params(false);
        log_capture::LogCapture log;
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &params, &model), AURALIS_STATUS_OK) << row.what << "\n"
                                                                                             << log.all();
        auralis_model_free(model);
    }
}

TEST_F(ModelFileRefusals, DamagedFilesAreRefusedWithALine) {
    for (const Row& row : rows()) {
        fixture::ModelSpec spec = row.good();
        if (row.describe) row.describe(spec);
        const std::string path = write(spec, row.edit);
        for (const bool no_mmap : {false, true}) {
            const auralis_model_params params = cpu_params(no_mmap);
            const std::string what = std::string(row.what) + (no_mmap ? " (copied)" : " (mapped)");
            log_capture::LogCapture log;
            auralis_model* model = nullptr;
            size_t largest = 0;
            auralis_status status = AURALIS_STATUS_OK;
            {
                AllocationWatch watch;
                status = auralis_model_load_file(path.c_str(), &params, &model);
                largest = watch.largest();
            }
            EXPECT_EQ(status, AURALIS_STATUS_GGUF_LOAD_ERROR) << what << "\n" << log.all();
            EXPECT_EQ(model, nullptr) << what;
            EXPECT_TRUE(log.has(auralis::kLogError, row.line)) << what << "\n" << log.all();
            // A refused file places no weights: nothing was allocated for them.
            EXPECT_FALSE(log.has("weights copied") || log.has("weights memory-mapped")) << what << "\n" << log.all();
            EXPECT_LT(largest, kLargestAllocation) << what;
            auralis_model_free(model);
        }
    }
}

}  // namespace
