// Batched runs of Canary-Qwen, FunASR-Nano and MOSS on the model files of
// their own benchmarks (audio_llm_models.h). Per architecture, on 2 and 8
// threads, over four 10 s clips: four single runs and the batched run of
// the four clips (its ratio to the single runs printed); the batched
// prefill of the four clips' prompts beside ggml's bare products of its
// shapes (target: 0.6 of the bare rate; its ratio to four one-clip
// prefills printed); and one batched step of S = 1, 4 and 8 sequences at
// n_kv 1024 beside the bare products at N = S (target: the S = 8 step at
// most 1.3 times its products; each step's ratio to S one-sequence steps
// printed). Everything is measured in the same run.
//
// "--tiny": the test fixtures' geometries on 0.5 s clips, to check that
// the program runs; its figures mean nothing.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_batch_graphs.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "arch/funasr_nano/funasr_nano_decoder.h"
#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_prompt.h"
#include "arch/moss/moss_decoder.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "audio_llm_models.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"
#include "runtime/run_path.h"

namespace {

namespace cq = auralis::canary_qwen;
namespace fn = auralis::funasr_nano;
namespace ms = auralis::moss;

constexpr int32_t kClips = 4;
constexpr int32_t kBatchKv = 1024;
constexpr int32_t kStepSizes[] = {1, 4, 8};
constexpr int32_t kThreads[] = {2, 8};
constexpr double kPrefillTarget = 0.6;
constexpr double kStepTarget = 1.3;

// One clip's prompt with its audio embeddings, as its run laid them out.
struct ClipPrompt {
    std::vector<int32_t> ids;
    int32_t audio_offset = 0;
    std::vector<int32_t> audio_positions;  // empty: one run of audio rows from audio_offset on
    std::vector<float> audio;
    int32_t n_audio = 0;
};

// What the benchmark needs of an architecture.
struct AudioLlm {
    std::string name;
    std::string path;
    bench::LmShape shape;
    // The prompt of the clip the session ran last.
    ClipPrompt (*last_clip)(const auralis_session& session);
    // The batched graph pair, fused attention.
    auralis::LmBatchedBuilders (*builders)(const auralis_model& model);
    const auralis::DeviceSelection& (*devices)(const auralis_model& model);
};

ClipPrompt canary_qwen_clip(const auralis_session& base) {
    const auto& s = static_cast<const cq::CanaryQwenSession&>(base);
    const auto& m = *static_cast<const cq::CanaryQwenModel*>(base.model);
    ClipPrompt c;
    c.audio = s.audio;
    c.n_audio = int32_t(s.audio.size() / size_t(m.hparams.decoder.hidden));
    c.ids = cq::prompt_ids(m, c.n_audio);
    c.audio_offset = int32_t(m.prefix_ids.size());
    return c;
}

ClipPrompt funasr_nano_clip(const auralis_session& base) {
    const auto& s = static_cast<const fn::FunAsrNanoSession&>(base);
    const auto& m = *static_cast<const fn::FunAsrNanoModel*>(base.model);
    const size_t hidden = size_t(m.hparams.decoder.hidden_size);
    ClipPrompt c;
    c.n_audio =
        fn::funasr_nano_audio_tokens(int32_t(s.adaptor_out.size() / hidden), m.hparams.adaptor.use_low_frame_rate);
    c.audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + std::ptrdiff_t(size_t(c.n_audio) * hidden));
    fn::funasr_nano_build_prompt(m.vocabulary, m.chat, "", nullptr, false, c.n_audio, c.ids, c.audio_offset);
    return c;
}

ClipPrompt moss_clip(const auralis_session& base) {
    const auto& s = static_cast<const ms::MossSession&>(base);
    const auto& m = *static_cast<const ms::MossModel*>(base.model);
    ClipPrompt c;
    c.audio = s.audio_embeddings;
    c.n_audio = int32_t(s.audio_embeddings.size() / size_t(m.hparams.dec_hidden));
    ms::moss_prompt_tokens(m.hparams, c.n_audio, c.ids, c.audio_positions);
    return c;
}

template <class Model, auto prefill, auto step>
auralis::LmBatchedBuilders builders_of(const auralis_model& model) {
    const auto& m = static_cast<const Model&>(model);
    return auralis::lm_batched_builders(m.weights, m.hparams, true, prefill, step);
}

template <class Model>
const auralis::DeviceSelection& devices_of(const auralis_model& model) {
    return static_cast<const Model&>(model).devices;
}

AudioLlm canary_qwen(bool tiny) {
    const canary_qwen_fixture::Options o = tiny ? canary_qwen_fixture::Options{} : bench::canary_qwen_public_geometry();
    return {"canary_qwen",
            bench::canary_qwen_model_file(o, tiny),
            bench::canary_qwen_lm_shape(o),
            canary_qwen_clip,
            builders_of<cq::CanaryQwenModel, cq::canary_qwen_prefill_batched_graph, cq::canary_qwen_step_batched_graph>,
            devices_of<cq::CanaryQwenModel>};
}

AudioLlm funasr_nano(bool tiny) {
    const funasr_nano_fixture::Geometry g =
        tiny ? funasr_nano_fixture::Geometry{} : bench::funasr_nano_public_geometry();
    return {"funasr_nano",
            bench::funasr_nano_model_file(g, tiny),
            bench::funasr_nano_lm_shape(g),
            funasr_nano_clip,
            builders_of<fn::FunAsrNanoModel, fn::funasr_nano_prefill_batched_graph, fn::funasr_nano_step_batched_graph>,
            devices_of<fn::FunAsrNanoModel>};
}

AudioLlm moss(bool tiny) {
    const moss_fixture::Geometry g = tiny ? moss_fixture::Geometry{} : bench::moss_public_geometry();
    return {"moss",
            bench::moss_model_file(g, tiny),
            bench::moss_lm_shape(g),
            moss_clip,
            builders_of<ms::MossModel, ms::moss_prefill_batched_graph, ms::moss_step_batched_graph>,
            devices_of<ms::MossModel>};
}

struct Figures {
    double single_runs = 0.0;  // the four single runs, one after the other
    double batched_run = 0.0;  // the batched run of the four clips
    int32_t prompt = 0, audio = 0;
    double prefill = 0.0;       // the batched prefill of the four prompts
    double one_prefill = 0.0;   // the batched prefill of one
    std::vector<double> steps;  // for each of kStepSizes
};

double time_single_runs(auralis_session* session, const std::vector<const float*>& clips, int32_t n_samples) {
    auralis_run(session, clips[0], n_samples, nullptr);  // warm-up
    double seconds = 0.0;
    for (const float* clip : clips) {
        const double start = bench::now_seconds();
        auralis_run(session, clip, n_samples, nullptr);
        seconds += bench::now_seconds() - start;
    }
    return seconds;
}

double time_batched_run(auralis_session* session, const std::vector<const float*>& clips, int32_t n_samples) {
    const std::vector<int32_t> counts(clips.size(), n_samples);
    auralis_run_params params;
    auralis_run_params_init(&params);
    return bench::best_of(
        1, [&] { auralis::run_batch_core(session, clips.data(), counts.data(), int32_t(clips.size()), &params); });
}

// S copies of one clip's prompt and audio in a batched cache of kBatchKv
// positions a sequence.
class BatchedCache {
public:
    BatchedCache(const AudioLlm& llm, const auralis_model& model, const auralis_session& session, int32_t S) {
        const bench::LmShape& s = llm.shape;
        auralis::ensure_lm_kv_batched(kv_, llm.devices(model).primary, kBatchKv, S, int32_t(s.kv_heads),
                                      int32_t(s.head_dim), int32_t(s.layers),
                                      auralis::lm_kv_element_type(session.kv_type), "bench");
    }
    ~BatchedCache() { auralis::kv_cache_free(kv_.cache); }
    BatchedCache(const BatchedCache&) = delete;
    BatchedCache& operator=(const BatchedCache&) = delete;
    const auralis::LmKvCache& cache() const { return kv_.cache; }

private:
    auralis::LmBatchedKv kv_;
};

double time_prefill(const bench::LmBatchRig& rig, const AudioLlm& llm, const auralis_model& model,
                    const auralis_session& session, const ClipPrompt& clip, int32_t S) {
    const BatchedCache kv(llm, model, session, S);
    const auralis::BatchedPromptClip one{true, &clip.ids, clip.audio_offset, &clip.audio,
                                         clip.audio_positions.empty() ? nullptr : &clip.audio_positions};
    const std::vector<auralis::BatchedPromptClip> clips(size_t(S), one);
    return bench::time_batched_prefill(rig, kv.cache(), auralis::batched_prompts(clips, int32_t(llm.shape.hidden)),
                                       clip.n_audio);
}

Figures measure(const AudioLlm& llm, auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    Figures f;
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) return f;
    const std::vector<const float*> clips(kClips, pcm.data());
    const int32_t n_samples = int32_t(pcm.size());
    f.single_runs = time_single_runs(session, clips, n_samples);
    const ClipPrompt clip = llm.last_clip(*session);
    f.prompt = int32_t(clip.ids.size());
    f.audio = clip.n_audio;
    f.batched_run = time_batched_run(session, clips, n_samples);
    const bench::LmBatchRig rig{*session, llm.devices(*model).backends, llm.builders(*model)};
    f.prefill = time_prefill(rig, llm, *model, *session, clip, kClips);
    f.one_prefill = time_prefill(rig, llm, *model, *session, clip, 1);
    for (int32_t S : kStepSizes) {
        const BatchedCache kv(llm, *model, *session, S);
        f.steps.push_back(bench::time_batched_step(rig, kv.cache(), kBatchKv, S));
    }
    auralis_session_free(session);
    std::printf("%s %dt measured: four runs %.2f s, batched run %.2f s, batched prefill %.0f ms\n", llm.name.c_str(),
                threads, f.single_runs, f.batched_run, f.prefill * 1e3);
    std::fflush(stdout);
    return f;
}

void report(const AudioLlm& llm, int32_t threads, const Figures& f) {
    const std::string tag = llm.name + " threads=" + std::to_string(threads);
    std::printf("%s: %d audio rows, a prompt of %d\n", tag.c_str(), f.audio, f.prompt);
    bench::report(tag + " four single runs", f.single_runs, "s");
    bench::report(tag + " batched run of four", f.batched_run, "s", f.single_runs);
    const auto prefill = bench::lm_decoder_products(llm.shape, f.prompt, f.prompt, kClips);
    const double flops = bench::total_flops(prefill);
    bench::report_against_products(tag + " batched prefill of four", f.prefill, flops / f.prefill / 1e9,
                                   flops / bench::products_seconds(prefill, threads) / 1e9, kPrefillTarget);
    bench::report(tag + " batched prefill vs four one-clip prefills", f.prefill / (kClips * f.one_prefill), "x");
    for (size_t i = 0; i < f.steps.size(); ++i) {
        const int32_t S = kStepSizes[i];
        const std::string label = tag + " S=" + std::to_string(S) + " batched step at n_kv " + std::to_string(kBatchKv);
        const double bare = bench::products_seconds(bench::lm_decoder_products(llm.shape, 1, kBatchKv, S), threads);
        bench::report(label, f.steps[i] * 1e3, "ms", bare * 1e3);
        if (S > 1) {
            bench::report(label + " vs " + std::to_string(S) + " one-sequence steps", f.steps[i] / (S * f.steps[0]),
                          "x");
        }
        if (S == 8) bench::report_target(label + " vs its products", f.steps[i] / bare, kStepTarget, true);
    }
}

bool report_architecture(const AudioLlm& llm, double seconds) {
    std::printf("model: %s\n", llm.path.c_str());
    auralis_model* model = bench::load_on_cpu(llm.path);
    if (model == nullptr) {
        std::fprintf(stderr, "audio_llm_batch_bench: %s does not load\n", llm.path.c_str());
        return false;
    }
    const std::vector<float> pcm = bench::speech_like_clip(seconds);
    std::vector<Figures> figures;
    for (int32_t threads : kThreads) figures.push_back(measure(llm, model, threads, pcm));
    for (size_t i = 0; i < figures.size(); ++i) report(llm, kThreads[i], figures[i]);
    auralis_model_free(model);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const double seconds = tiny ? 0.5 : 10.0;
    bool loaded = true;
    for (const auto& make : {canary_qwen, funasr_nano, moss})
        loaded = report_architecture(make(tiny), seconds) && loaded;
    return loaded ? 0 : 1;
}
