// Writes the seed corpus of loader_fuzz into the folder given as the only
// argument: small files of each kind the loader tells apart, so that the
// fuzzer starts from inputs that reach the metadata readers, whole Parakeet
// models of every head the fixture writer makes, and the thinnest Whisper
// models of both file kinds, so that it mutates real model files through the
// load and the run. Files that once broke the loader or the decoder stay
// among the seeds.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "cohere_fixture.h"
#include "ecapa_tdnn_fixture.h"
#include "gguf_fixture.h"
#include "moonshine_fixture.h"
#include "moonshine_streaming_fixture.h"
#include "parakeet_fixture.h"
#include "sensevoice_fixture.h"
#include "silero_vad_fixture.h"
#include "sortformer_fixture.h"
#include "whisper_fixture.h"

namespace {

void write_metadata_seeds(const std::string& folder) {
    fixture::GgufBuilder speech;
    speech.set_str("general.architecture", "parakeet")
        .set_str("stt.variant", "tdt-0.6b")
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_i32("stt.capability.timestamps", 4)
        .set_bool("stt.capability.translate", false)
        .set_bool("stt.capability.streaming", true)
        .set_arr_str("general.languages", {"en", "de", "fr"})
        .set_arr_str("stt.translation.target_languages", {"en"})
        .set_arr_str("stt.translation.pairs", {"de>en"})
        .set_arr_str("tokenizer.ggml.tokens", {"<unk>", "a", "b"})
        .set_arr_i32("tokenizer.ggml.token_type", {2, 1, 1});
    speech.add_tensor("enc.w", GGML_TYPE_F32, {4, 2}, fixture::Fill::random(1));
    speech.write(folder + "/speech.gguf");

    fixture::GgufBuilder wrong_types;
    wrong_types.set_str("general.architecture", "parakeet")
        .set_i32("stt.variant", 3)
        .set_u32("stt.capability.translate", 1)
        .set_arr_i32("general.languages", {1, 2});
    wrong_types.write(folder + "/wrong_types.gguf");

    fixture::GgufBuilder analysis;
    analysis.set_str("general.architecture", "silero_vad").set_u32("stt.frontend.sample_rate", 16000);
    analysis.write(folder + "/analysis.gguf");

    fixture::legacy_silero_prefix().u32(0).write(folder + "/silero.bin");
    fixture::legacy_whisper_header(std::vector<int32_t>(11, 4)).write(folder + "/whisper.bin");
}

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

void write_cohere_seeds(const std::string& folder) {
    auto small = [](cohere_fixture::Options o) {
        o.enc_layers = 1;
        o.dec_layers = 1;
        return o;
    };
    cohere_fixture::Options quantised = small({});
    quantised.matrix_type = GGML_TYPE_Q8_0;
    quantised.kernel_type = GGML_TYPE_F16;
    quantised.activation = "swish";
    const std::string hello = "\xE2\x96\x81hello";
    cohere_fixture::make_cohere_file(small(cohere_fixture::forced({hello, "."})))
        .write(folder + "/cohere_forced.gguf");
    cohere_fixture::make_cohere_file(small(cohere_fixture::forced({hello}, true)))
        .write(folder + "/cohere_cycling.gguf");
    cohere_fixture::make_cohere_file(quantised).write(folder + "/cohere_q8_0.gguf");
}

void write_canary_seeds(const std::string& folder) {
    const std::string hello = "\xE2\x96\x81hello";
    canary_fixture::Options first = canary_fixture::forced({{"<|pnc|>", hello}, {hello, "</s>"}});
    first.enc_layers = 1;
    first.dec_layers = 1;
    canary_fixture::make_canary_file(first).write(folder + "/canary_forced.gguf");
    canary_fixture::Options second = first;
    second.format = "canary2";
    second.projection = true;
    second.hidden = 24;
    canary_fixture::make_canary_file(second).write(folder + "/canary2_projected.gguf");
}

void write_moonshine_seeds(const std::string& folder) {
    namespace mf = moonshine_fixture;
    const mf::Geometry g;
    fixture::ModelSpec forced = mf::spec(g);
    mf::force(forced, g, mf::chain({10, 11, 12}));
    forced.write(folder + "/moonshine_forced.gguf");
    const mf::Geometry padded = mf::padded_geometry();
    fixture::ModelSpec padded_forced = mf::spec(padded);
    mf::force(padded_forced, padded, mf::chain({20}));
    padded_forced.write(folder + "/moonshine_padded_heads.gguf");

    // A stride of 0 divides by zero when frames are counted; a start id past
    // the embedding makes the tensor library stop the process.
    fixture::ModelSpec zero_stride = forced;
    zero_stride.set("stt.moonshine.conv_stem.strides", std::vector<uint32_t>{32, 0, 2});
    zero_stride.write(folder + "/crash_moonshine_zero_stride.gguf");
    fixture::ModelSpec far_start = forced;
    far_start.set("stt.moonshine.decoder_start_token_id", uint32_t{40});
    far_start.write(folder + "/crash_moonshine_start_past_vocabulary.gguf");
}

// A tiny forced Moonshine Streaming model with the adapter's projection,
// and files whose frame length of 0 would divide by zero when frames are
// counted or whose eos id past the embedding would stop the process.
void write_moonshine_streaming_seeds(const std::string& folder) {
    namespace sf = moonshine_streaming_fixture;
    auto small = [](sf::Geometry g) {
        g.enc_layers = g.dec_layers = 1;
        g.windows = {4, 2};
        g.matrix_type = GGML_TYPE_F16;
        return g;
    };
    sf::forced({10, 11, 12}, small(sf::wide_decoder(true))).write(folder + "/moonshine_streaming_forced.gguf");
    fixture::ModelSpec no_frames = sf::forced({10}, small({}));
    no_frames.set("stt.moonshine_streaming.encoder.frame_len", uint32_t{0});
    no_frames.write(folder + "/crash_moonshine_streaming_zero_frame_len.gguf");
    fixture::ModelSpec far_eos = no_frames;
    far_eos.set("stt.moonshine_streaming.encoder.frame_len", uint32_t{8});
    far_eos.set("stt.moonshine_streaming.eos_token_id", uint32_t{40});
    far_eos.write(folder + "/crash_moonshine_streaming_eos_past_vocabulary.gguf");
}

// The thinnest Whisper models that load (width 1, one block each side, a
// short vocabulary), as a legacy file and as GGUF, and a legacy file cut
// after a few tensor records for the reader's record checks.
void write_whisper_seeds(const std::string& folder) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 1;
    o.heads = 1;
    o.ffn = 4;
    o.enc_positions = 2;
    o.dec_positions = 4;
    o.vocab = 51864;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = GGML_TYPE_F16;
    o.compact_vocabulary = true;
    o.languages = {"en"};
    const whisper_fixture::Description d = whisper_fixture::describe(o);
    fixture::LegacyWhisperFile legacy = whisper_fixture::legacy_file(d);
    legacy.vocab.resize(300);
    legacy.write(folder + "/whisper_legacy.bin");
    legacy.tensors.resize(3);
    legacy.write(folder + "/whisper_legacy_partial.bin");
    whisper_fixture::gguf_spec(d).write(folder + "/whisper.gguf");
}

// The tiny voice-activity model, and the head of a legacy file: its header
// and two small records (a whole legacy file is a megabyte).
void write_silero_seeds(const std::string& folder) {
    silero_fixture::tiny_spec().write(folder + "/silero_vad_tiny.gguf");
    std::vector<silero_fixture::LegacyRecord> records =
        silero_fixture::legacy_records(silero_fixture::random_weights(silero_fixture::kShipped));
    silero_fixture::legacy_file({records[1], records[3]}).write(folder + "/silero_legacy_head.bin");
}

// The tiny language-identification model, its matrices in Q8_0 (widened at
// load).
void write_ecapa_seeds(const std::string& folder) {
    ecapa_fixture::Options q8;
    q8.any_matrix = GGML_TYPE_Q8_0;
    ecapa_fixture::make_model(q8).file.write(folder + "/ecapa_tdnn_tiny_q8.gguf");
}

// The tiny diarization model.
void write_sortformer_seeds(const std::string& folder) {
    sortformer_fixture::make_model().write(folder + "/sortformer_tiny.gguf");
}

// The tiny SenseVoice model with F16 matrices and kernels, and its
// forced-output form whose head makes one piece win every frame.
void write_sensevoice_seeds(const std::string& folder) {
    sensevoice_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    sensevoice_fixture::make_file(half).write(folder + "/sensevoice_tiny_f16.gguf");
    sensevoice_fixture::Options forced = half;
    forced.forced_piece = sensevoice_fixture::kWordStart + "hello";
    sensevoice_fixture::make_file(forced).write(folder + "/sensevoice_forced.gguf");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    try {
        write_metadata_seeds(argv[1]);
        write_parakeet_seeds(argv[1]);
        write_cohere_seeds(argv[1]);
        write_canary_seeds(argv[1]);
        write_whisper_seeds(argv[1]);
        write_silero_seeds(argv[1]);
        write_moonshine_seeds(argv[1]);
        write_moonshine_streaming_seeds(argv[1]);
        write_ecapa_seeds(argv[1]);
        write_sortformer_seeds(argv[1]);
        write_sensevoice_seeds(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "loader_fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
