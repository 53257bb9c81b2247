// Long-form transcription at the geometry of the public 0.6B TDT v3 model
// (see parakeet_geometry.h) with a VAD head of 64 hidden units and a context
// kernel of 5 whose output bias of +8 hears speech everywhere, so the clip
// is cut every 30 s. The file is generated once into the cache folder.
//
// A 10-minute clip (the first argument sets other minutes) on 2 and 8
// threads: the real-time factor, the VAD head's share of the run, and the
// peak resident memory, against a plain 30 s run measured first in the same
// run: cost per audio second and peak memory.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/long_form_segmenter.h"
#include "arch/parakeet/vad_head.h"
#include "auralis.h"
#include "bench_common.h"
#include "parakeet_geometry.h"

namespace {

std::string model_path() {
    const parakeet_fixture::Options o = parakeet_geometry::v3_geometry();
    auto f = parakeet_fixture::make_parakeet_file(o);
    const int64_t d = o.d_model, hidden = 64, kernel = 5;
    f.keys["stt.parakeet.vad.hidden"] = uint32_t(hidden);
    f.keys["stt.parakeet.vad.context_kernel"] = uint32_t(kernel);
    f.keys["stt.parakeet.vad.activation"] = std::string("silu");
    f.keys["stt.parakeet.vad.speech_threshold"] = 0.5f;
    f.keys["stt.parakeet.vad.min_speech_seconds"] = 0.1f;
    f.keys["stt.parakeet.vad.min_gap_seconds"] = 0.1f;
    f.keys["stt.parakeet.segmenter.max_segment_seconds"] = 30.0f;
    f.keys["stt.parakeet.segmenter.min_segment_seconds"] = 1.0f;
    f.keys["stt.parakeet.segmenter.min_pause_seconds"] = 0.2f;
    f.keys["stt.parakeet.segmenter.scan_block_seconds"] = 120.0f;
    f.tensors.push_back({"vad.proj.weight", GGML_TYPE_F32, {1, d, hidden}, fixture::Fill::random(81, 0.05f)});
    f.tensors.push_back({"vad.proj.bias", GGML_TYPE_F32, {hidden}, fixture::Fill::random(82, 0.1f)});
    f.tensors.push_back({"vad.ctx.weight", GGML_TYPE_F32, {kernel, hidden, hidden}, fixture::Fill::random(83, 0.05f)});
    f.tensors.push_back({"vad.ctx.bias", GGML_TYPE_F32, {hidden}, fixture::Fill::random(84, 0.1f)});
    f.tensors.push_back({"vad.out.weight", GGML_TYPE_F32, {1, hidden, 1}, fixture::Fill::constant(0.0f)});
    f.tensors.push_back({"vad.out.bias", GGML_TYPE_F32, {1}, fixture::Fill::constant(8.0f)});
    return parakeet_geometry::cached_model(f, "parakeet-v3-geometry-vad-q4k.gguf");
}

double run_seconds(auralis_session* session, const std::vector<float>& pcm) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const double start = bench::now_seconds();
    auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp);
    return bench::now_seconds() - start;
}

// The VAD head over the clip's scan blocks alone.
double vad_seconds(auralis_session* session, const std::vector<float>& pcm) {
    auto& s = *static_cast<auralis::ParakeetSession*>(session);
    const auto& model = *static_cast<const auralis::ParakeetModel*>(session->model);
    const auralis::SegmenterConfig config = auralis::make_segmenter_config(model.hparams);
    const double start = bench::now_seconds();
    int64_t at = 0;
    std::vector<float> probs;
    for (const int64_t len : auralis::split_scan_blocks(int64_t(pcm.size()), config)) {
        auralis::parakeet_vad_head(s, model, pcm.data() + at, len, 0, probs);
        at += len;
    }
    return bench::now_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string path = model_path();
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &mp, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "parakeet_longform_bench: the model does not load\n");
        return 1;
    }
    const std::vector<float> thirty = bench::speech_like_clip(30.0), clip = bench::speech_like_clip(minutes * 60.0);
    std::printf("clip: %.1f min, cut every 30 s\n", minutes);
    for (int32_t threads : {2, 8}) {
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = threads;
        auralis_session* session = nullptr;
        if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) return 1;
        const std::string t = std::to_string(threads) + " threads";
        const double plain = run_seconds(session, thirty);
        const double plain_peak = bench::peak_resident_mb();
        const double longform = run_seconds(session, clip);
        const double vad = vad_seconds(session, clip);
        const double per_second = longform / (minutes * 60.0), plain_per_second = plain / 30.0;
        bench::report("30 s run, " + t + " (baseline)", plain, "s");
        bench::report("long-form run, " + t, longform, "s");
        bench::report("real-time factor, " + t, per_second, "", plain_per_second);
        bench::report("VAD head share, " + t, 100.0 * vad / longform, "%");
        bench::report("peak resident memory after the 30 s run", plain_peak, "MB");
        bench::report("peak resident memory after the long-form run", bench::peak_resident_mb(), "MB", plain_peak);
        bench::report_target("long-form / 30 s cost per audio second, " + t, per_second / plain_per_second, 1.1, true);
        bench::report_target("VAD head share, " + t, vad / longform, 0.03, true);
        bench::report_target("peak memory / 30 s run's", bench::peak_resident_mb() / plain_peak, 1.1, true);
        auralis_session_free(session);
    }
    auralis_model_free(model);
    return 0;
}
