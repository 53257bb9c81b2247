#include <string>

#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "seeds/seed_writers.h"

namespace {

parakeet_fixture::Options forced(parakeet_fixture::Head head, std::vector<int32_t> durations = {}) {
    parakeet_fixture::Options o;
    o.head = head;
    o.forced_text = "hello world";
    o.forced_durations = std::move(durations);
    return o;
}

void write_parakeet_seeds(const std::string& folder) {
    using parakeet_fixture::Head;
    using parakeet_fixture::make_parakeet_file;
    auto write = [&](const parakeet_fixture::ParakeetFile& file, const char* name) { file.write(folder + "/" + name); };
    parakeet_fixture::Options ctc;
    ctc.head = Head::kCtc;
    parakeet_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    half.decoder_type = GGML_TYPE_F16;
    // One narrow layer keeps the stream and long-form models small.
    parakeet_fixture::Options narrow;
    narrow.layers = 1;
    narrow.d_model = 16;
    narrow.heads = 2;
    narrow.d_ff = 32;
    parakeet_fixture::Options vad = narrow;

    write(make_parakeet_file(forced(Head::kTdt, {1, 2})), "parakeet_tdt_forced.gguf");
    write(make_parakeet_file(forced(Head::kRnnt)), "parakeet_rnnt_forced.gguf");
    write(make_parakeet_file(ctc), "parakeet_ctc.gguf");
    write(make_parakeet_file(half), "parakeet_tdt_f16.gguf");
    write(parakeet_fixture::with_vad_head(make_parakeet_file(vad), vad.d_model, 30.0f), "parakeet_vad_head.gguf");

    // The two streaming forms: cache-aware (chunked_limited with a menu of
    // contexts, causal convolutions) and buffered windows
    // (chunked_limited_with_rc with its three menus).
    parakeet_fixture::Options stream = narrow;
    stream.head = Head::kRnnt;
    write(parakeet_fixture::with_cache_aware(make_parakeet_file(stream), {{8, 3}, {8, 1}, {8, 0}}, 1, stream.kernel),
          "parakeet_cache_aware.gguf");
    write(parakeet_fixture::with_buffered(make_parakeet_file(stream), {10, 20}, {5, 10}, {0, 2}),
          "parakeet_buffered.gguf");

    // A multitalker file: speaker kernels and an embedded diarizer.
    write(parakeet_multitalker_fixture::with_embedded_diarizer(
              parakeet_multitalker_fixture::with_speaker_kernels(make_parakeet_file(narrow), narrow.d_model)),
          "parakeet_multitalker.gguf");

    // The second forced token takes the last duration: from frame 1 on, the
    // frame index would pass the 32-bit range.
    parakeet_fixture::ParakeetFile far_duration = make_parakeet_file(forced(Head::kTdt, {1, 4}));
    far_duration.keys["stt.parakeet.tdt.durations"] = std::vector<int32_t>{0, 1, 2, 3, 2147483647};
    write(far_duration, "crash_tdt_far_duration.gguf");

    // The closing blank takes duration 0 under the largest symbol limit: the
    // skip over its repetitions would pass the 32-bit range.
    parakeet_fixture::ParakeetFile far_symbols = make_parakeet_file(forced(Head::kTdt, {1, 2}));
    far_symbols.keys["stt.parakeet.tdt.durations"] = std::vector<int32_t>{0, 1, 2, 3, 0};
    far_symbols.keys["stt.parakeet.tdt.max_symbols"] = uint32_t(2147483647);
    write(far_symbols, "crash_tdt_far_symbol_limit.gguf");

    // Size fields that once drove memory before the file was checked.
    const struct {
        const char* key;
        uint32_t value;
        const char* name;
    } sizes[] = {
        {"stt.parakeet.encoder.n_layers", 33554433, "crash_encoder_layers.gguf"},
        {"stt.parakeet.predictor.n_layers", 33554433, "crash_predictor_layers.gguf"},
        {"stt.frontend.num_mels", 1000000, "crash_num_mels.gguf"},
        {"stt.frontend.n_fft", 1u << 24, "crash_n_fft.gguf"},
    };
    for (const auto& size : sizes) {
        parakeet_fixture::ParakeetFile file = make_parakeet_file(forced(Head::kTdt, {1, 2}));
        file.keys[size.key] = size.value;
        write(file, size.name);
    }
}

const SeedWriter kWriter("parakeet", &write_parakeet_seeds);

}  // namespace
