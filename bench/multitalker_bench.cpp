// The multitalker run at the cache-aware streaming geometry (17 conformer
// layers of width 512, 8 heads, feed-forward 2048, causal kernel 9, 80 mel
// bins, contexts (70, 13), RNN-T head, F16 matrices) with speaker kernels at
// layer 0, embedding the public 4-speaker Sortformer geometry (17 + 18
// blocks, F16) whose speaker-head biases keep two speakers active
// throughout. The files are generated once into the cache folder.
//
// A 60 s clip on 2 threads: the diarizer's time, the per-speaker
// recognition's time, the real-time factor, and a single-speaker stream of
// the clip measured in the same run. Targets: the two-speaker run at most
// 2.2 times the single-speaker stream plus the diarizer; the diarizer under
// 25% of the run.
#include <cstdio>
#include <string>
#include <vector>

#include "../engine/tests/parakeet_fixture.h"
#include "../engine/tests/parakeet_multitalker_fixture.h"
#include "../engine/tests/sortformer_fixture.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "auralis.h"
#include "bench_common.h"
#include "parakeet_geometry.h"
#include "runtime/stream_path.h"

namespace {

constexpr double kClipSeconds = 60.0;
constexpr int32_t kThreads = 2;

parakeet_fixture::ParakeetFile recogniser() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kRnnt;
    o.layers = 17;
    o.d_model = 512;
    o.heads = 8;
    o.d_ff = 2048;
    o.kernel = 9;
    o.mels = 80;
    o.channels = 256;
    o.pred_hidden = 640;
    o.joint_hidden = 640;
    o.matrix_type = GGML_TYPE_F16;
    o.kernel_type = GGML_TYPE_F16;
    o.extra_pieces = 1025 - parakeet_fixture::vocabulary_size();
    std::string text;
    for (int i = 0; i < 20; ++i) text += "hello world ";
    o.forced_text = text;
    const auto f = parakeet_fixture::with_cache_aware(parakeet_fixture::make_parakeet_file(o), {{70, 13}}, 0, o.kernel);
    return parakeet_multitalker_fixture::with_speaker_kernels(f, o.d_model);
}

sortformer_fixture::Geometry diarizer_geometry() {
    sortformer_fixture::Geometry g;
    g.layers = 17;
    g.d_model = 512;
    g.heads = 8;
    g.d_ff = 2048;
    g.kernel = 9;
    g.channels = 256;
    g.mels = 80;  // the recogniser's front end
    g.tf_layers = 18;
    g.tf_d_model = 192;
    g.tf_heads = 8;
    g.tf_d_ff = 768;
    g.matrix_type = GGML_TYPE_F16;
    return g;
}

std::string model_path() {
    parakeet_multitalker_fixture::Diarizer d;
    d.geometry = diarizer_geometry();
    d.biases = {8.0f, 8.0f, -8.0f, -8.0f};
    return parakeet_geometry::cached_model(parakeet_multitalker_fixture::with_embedded_diarizer(recogniser(), d),
                                           "parakeet-multitalker-geometry-f16.gguf");
}

double stream_clip(auralis_session* session, const std::vector<float>& pcm) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const double start = bench::now_seconds();
    if (auralis::stream_begin(session, &rp, nullptr) != AURALIS_STATUS_OK) return 0.0;
    auralis::stream_feed(session, pcm.data(), int32_t(pcm.size()), nullptr);
    auralis::stream_finish(session, nullptr);
    return bench::now_seconds() - start;
}

}  // namespace

int main() {
    const std::string path = model_path();
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &mp, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "multitalker_bench: the model does not load\n");
        return 1;
    }
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = kThreads;
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) return 1;
    auto& parakeet = *static_cast<auralis::ParakeetSession*>(session);
    const auto& parakeet_model = *static_cast<const auralis::ParakeetModel*>(model);
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);

    const double single = stream_clip(session, pcm);
    int32_t frames = 0;
    int64_t diarize_us = 0;
    double diarizer = bench::now_seconds();
    auralis::parakeet_diarize(parakeet, parakeet_model, pcm.data(), int32_t(pcm.size()), frames, diarize_us);
    diarizer = bench::now_seconds() - diarizer;
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.diarize = AURALIS_TOGGLE_ON;
    const double start = bench::now_seconds();
    const auralis_status status = auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp);
    const double run = bench::now_seconds() - start;
    if (status != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "multitalker_bench: the run failed (%s)\n", auralis_status_string(status));
        return 1;
    }
    std::printf("clip: %.0f s, %d threads, %zu speaker turns, %zu segments\n", kClipSeconds, kThreads,
                parakeet.speaker_turns.size(), parakeet.segments.size());
    bench::report("single-speaker stream (baseline)", single, "s");
    bench::report("diarizer", diarizer, "s");
    bench::report("per-speaker recognition", run - diarizer, "s", single);
    bench::report("two-speaker run", run, "s", single + diarizer);
    bench::report("real-time factor", run / kClipSeconds, "");
    bench::report_target("two-speaker run / (2.2 x stream + diarizer)", run / (2.2 * single + diarizer), 1.0, true);
    bench::report_target("diarizer share of the run", diarizer / run, 0.25, true);
    auralis_session_free(session);
    auralis_model_free(model);
    return 0;
}
