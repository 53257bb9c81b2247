// The Moonshine Streaming model and session objects, the load hook that
// turns a GGUF file into a MoonshineStreamingModel, the session hook and
// the compute plumbing every graph of the architecture shares. A loaded
// model is read-only and may back several sessions; a session serves one
// run or one stream at a time and keeps its decoder caches from run to run.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_hparams.h"
#include "arch/moonshine_streaming/moonshine_streaming_weights.h"
#include "family/moonshine/moonshine_kv_cache.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops moonshine_streaming_ops;

struct MoonshineStreamingModel : auralis_model {
    MoonshineStreamingModel() = default;
    ~MoonshineStreamingModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    MoonshineStreamingHparams hparams;
    ggml_context* weight_ctx = nullptr;
    MoonshineStreamingWeights weights;
    DeviceSelection devices;
    WeightStorage storage;
};

// What a stream keeps between its feeds.
struct MoonshineStreamState {
    std::vector<float> buffered;  // samples not yet dropped; buffered[i] is stream sample dropped + i
    int64_t dropped = 0;
    std::vector<std::vector<float>> cross_k;  // per decoder layer, D values per committed frame
    std::vector<std::vector<float>> cross_v;
    int32_t committed = 0;                     // encoder frames whose cross keys and values are final
    int32_t committed_at_decode = 0;           // committed at the last decode
    bool full = false;                         // the frame limit was reached
    std::deque<std::vector<int32_t>> history;  // the ids of the most recent hypotheses
    int32_t left_context = 0;
    int32_t right_context = 0;
    int32_t margin = 4;
    int32_t samples_per_frame = 0;  // 4 fl; 0 until a stream begins
    int32_t interval_frames = 1;    // committed frames between interim decodes
    auralis_run_params params{};
};

struct MoonshineStreamingSession : auralis_session {
    ~MoonshineStreamingSession() noexcept(false) override;

    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    MoonshineStreamState stream;
};

auralis_status moonshine_streaming_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status moonshine_streaming_init_context(auralis_model* model, const auralis_session_params* params,
                                                auralis_session** out);

// The session's scheduler over the model's backends, made once; 8 after
// "moonshine_streaming: ggml_backend_sched_new failed".
auralis_status moonshine_streaming_ensure_sched(MoonshineStreamingSession& session,
                                                const MoonshineStreamingModel& model);

// A fresh compute context of `bytes`; 7 after "<op>: compute context
// allocation failed<what> — out of memory.".
auralis_status moonshine_streaming_renew(MoonshineStreamingSession& session, size_t bytes, const char* op,
                                         const char* what = "");

// The scheduler reset and the graph allocated (the site labels the
// scheduler's buffer log); 7 after "<op>: <what> — out of memory.".
auralis_status moonshine_streaming_allocate(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                            ggml_cgraph* graph, int site, const char* op, const char* what);

// Computes an allocated graph on the session's thread count; false when the
// backend fails. The elapsed time is added to *elapsed_us when given.
bool moonshine_streaming_compute(MoonshineStreamingSession& session, ggml_cgraph* graph, int64_t* elapsed_us);

// The samples zero-padded at the end to a multiple of fl (a plain copy when
// fl is not positive).
std::vector<float> pad_to_frame_multiple(const float* samples, int64_t n, int32_t fl);

}  // namespace auralis
