// The small model of every architecture that the boundary sweep changes one
// metadata value at a time: each architecture's fixture in the form whose run
// ends soon (a forced transcript where the fixture has one), and the two
// legacy formats with the header fields the sweep changes.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "ecapa_tdnn_fixture.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite5_ctc_fixture.h"
#include "granite_nar_fixture.h"
#include "granite_speech_fixture.h"
#include "granite_speech_forced.h"
#include "medasr_fixture.h"
#include "metadata_sweep_cases.h"
#include "moonshine_fixture.h"
#include "moonshine_streaming_fixture.h"
#include "moss_fixture.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "qwen3_asr_fixture.h"
#include "sensevoice_fixture.h"
#include "silero_vad_fixture.h"
#include "sortformer_fixture.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"
#include "whisper_fixture.h"

namespace metadata_sweep {

// Pairs each small model with a closure that builds its file and writes it to a path, so listing
// the catalogue builds no model; the work happens when a test calls `write`. `header_fields` picks
// the route in the tests: when empty, the written bytes are parsed as a GGUF layout and its values
// swept, otherwise the sweep overwrites the listed offsets. The name labels the test and its
// temporary folder, so it must be unique and hold only letters, digits and underscores. The sample
// rate test also compares names literally, so renaming parakeet, parakeet_multitalker or
// sortformer changes what it expects.
struct CatalogueEntry {
    std::string name;
    // Writes the model file to the path.
    std::function<void(const std::string&)> write;
    // Empty for a GGUF file, whose every metadata value is swept; a legacy
    // file's sweep changes these header fields instead.
    std::vector<HeaderField> header_fields;
};

// Names the entry in test listings.
inline void PrintTo(const CatalogueEntry& entry, std::ostream* out) { *out << entry.name; }

// Lays the names over consecutive 4-byte fields, so their order must be the file's order: leaving
// one out would shift every later name onto its neighbour's bytes. From offset 4, the second name
// lands at 8 and the eleventh at 44.
inline std::vector<HeaderField> fields_at(size_t first_offset, std::vector<std::string> names) {
    std::vector<HeaderField> fields;
    for (size_t i = 0; i < names.size(); ++i) fields.push_back({names[i], first_offset + 4 * i});
    return fields;
}

inline whisper_fixture::Description thin_whisper() {
    return whisper_fixture::describe(whisper_fixture::thinnest_options());
}

inline parakeet_fixture::Options forced_parakeet() {
    parakeet_fixture::Options o;
    o.forced_text = "hello world";
    o.forced_durations = {1, 2};
    return o;
}

// No transcript is forced here, so small dimensions keep the run short: width 16 over 2 heads
// leaves 8 per head. The speaker kernels are added first, and the diarizer is then embedded in
// that result.
inline parakeet_fixture::ParakeetFile multitalker_parakeet() {
    parakeet_fixture::Options narrow;
    narrow.layers = 1;
    narrow.d_model = 16;
    narrow.heads = 2;
    narrow.d_ff = 32;
    // The kernels take the same `d_model` as the base file, so changing the width above carries
    // over to both.
    return parakeet_multitalker_fixture::with_embedded_diarizer(parakeet_multitalker_fixture::with_speaker_kernels(
        parakeet_fixture::make_parakeet_file(narrow), narrow.d_model));
}

inline fixture::ModelSpec forced_moonshine() {
    const moonshine_fixture::Geometry g;
    fixture::ModelSpec s = moonshine_fixture::model_description(g);
    // `force` edits `s` in place and takes the same `g` the description was built from, so the two
    // must not drift apart.
    moonshine_fixture::force(s, g, moonshine_fixture::chain({10, 11, 12}));
    return s;
}

inline fixture::ModelSpec forced_moonshine_streaming() {
    moonshine_streaming_fixture::Geometry g = moonshine_streaming_fixture::wide_decoder(true);
    g.enc_layers = g.dec_layers = 1;
    g.windows = {4, 2};
    g.matrix_type = GGML_TYPE_F16;
    // One second at 16 kHz is 200 frames of 80 samples. By the figures here a position spans 20
    // ms, or four frames, so the clip needs about 50 of the 64.
    g.frame_len = 80;  // 5 ms frames: the 64 positions hold 1.28 s, more than the sweep's clip
    return moonshine_streaming_fixture::forced({10, 11, 12}, g);
}

inline fixture::ModelSpec forced_canary() {
    // A hex escape swallows every hex digit after it. It ends here because "h" is not one; a word
    // starting with a to f or a digit would need the literal split in two.
    const std::string hello = "\xE2\x96\x81hello";
    // Each pair leads from one token to the next, and the second pair starts where the first ends:
    // the prompt's last token, then the word, then the end token that stops decoding.
    canary_fixture::Options o = canary_fixture::forced({{"<|pnc|>", hello}, {hello, "</s>"}});
    o.enc_layers = 1;
    o.dec_layers = 1;
    return canary_fixture::make_canary_file(o);
}

inline fixture::ModelSpec forced_cohere() {
    // Unlike the canary options, this takes the pieces in order, not as pairs.
    cohere_fixture::Options o = cohere_fixture::forced({"\xE2\x96\x81hello", "."});
    o.enc_layers = 1;
    o.dec_layers = 1;
    return cohere_fixture::make_cohere_file(o);
}

// Writes any description that has a write(path) member.
template <class Make>
std::function<void(const std::string&)> writer(Make make) {
    // `make` is captured by value because the closure outlives the temporary lambda passed in.
    // Every call builds the model afresh, so repeated writes share no state.
    return [make](const std::string& path) { make().write(path); };
}

// Runs once for each of the two test suites, while their parameters are being gathered.
inline std::vector<CatalogueEntry> catalogue() {
    namespace medf = medasr_fixture;
    return {
        {"parakeet", writer([] { return parakeet_fixture::make_parakeet_file(forced_parakeet()); }), {}},
        {"parakeet_multitalker", writer(multitalker_parakeet), {}},
        {"cohere", writer(forced_cohere), {}},
        {"canary", writer(forced_canary), {}},
        {"qwen3_asr", writer([] { return qwen3_asr_fixture::forced_description(qwen3_asr_fixture::hi_chain()); }), {}},
        {"voxtral", writer([] { return voxtral_fixture::forced_description(voxtral_fixture::greeting_chain()); }), {}},
        {"voxtral_realtime",
         writer([] { return voxtral_realtime_fixture::forced_description(voxtral_realtime_fixture::hi_chain()); }),
         {}},
        {"canary_qwen",
         writer([] { return canary_qwen_fixture::forced_description(canary_qwen_fixture::hello_chain()); }),
         {}},
        {"whisper", writer([] { return whisper_fixture::gguf_spec(thin_whisper()); }), {}},
        {"moonshine", writer(forced_moonshine), {}},
        {"moonshine_streaming", writer(forced_moonshine_streaming), {}},
        {"sensevoice",
         writer([] {
             return sensevoice_fixture::make_file(sensevoice_fixture::forced(sensevoice_fixture::kWordStart + "hello"));
         }),
         {}},
        {"funasr_nano",
         writer([] { return funasr_nano_fixture::forced_description(funasr_nano_fixture::hello_chain()); }),
         {}},
        {"gigaam", writer([] { return gigaam_fixture::make_file(gigaam_fixture::rnnt(gigaam_fixture::kHello)); }), {}},
        {"granite_speech",
         writer([] { return granite_speech_fixture::forced_file(granite_speech_fixture::hello_chain); }),
         {}},
        {"granite_speech_nar",
         writer([] { return granite_nar_fixture::make_file(granite_nar_fixture::forced_hello()); }),
         {}},
        {"medasr",
         writer([] { return medf::make_file(medf::forced(medf::piece_id(medf::kWordStart + "hello"))); }),
         {}},
        {"moss", writer([] { return moss_fixture::forced_description(moss_fixture::tagged_chain()); }), {}},
        {"sortformer", writer([] { return sortformer_fixture::make_model(); }), {}},
        {"granite_speech5_ctc",
         writer([] { return granite5_fixture::make_file(granite5_fixture::forced(granite5_fixture::kHello)); }),
         {}},
        {"ecapa_tdnn", writer([] { return ecapa_fixture::make_model().file; }), {}},
        {"silero_vad", writer([] { return silero_fixture::tiny_spec(); }), {}},
        {"whisper_legacy", writer([] {
             // The eleven fields cover bytes 4 to 47; the four bytes before them are left as
             // written.
             return whisper_fixture::legacy_file(
                 whisper_fixture::describe(whisper_fixture::twin_options(whisper_fixture::thinnest_options())));
         }),
         fields_at(4, {"n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                       "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"})},
        {"silero_vad_legacy", writer([] {
             // The 22 fields run from offset 18 to 102. These offsets are not multiples of 4,
             // which is fine because the sweep copies values out with memcpy instead of reading
             // through a pointer.
             return silero_fixture::legacy_file(
                 silero_fixture::legacy_records(silero_fixture::random_weights(silero_fixture::kShipped)));
         }),
         fields_at(18, {"version.major", "version.minor", "version.patch", "frame",     "context",    "layers",
                        "layer0.in",     "layer0.out",    "layer0.kernel", "layer1.in", "layer1.out", "layer1.kernel",
                        "layer2.in",     "layer2.out",    "layer2.kernel", "layer3.in", "layer3.out", "layer3.kernel",
                        "lstm.in",       "lstm.width",    "head.in",       "head.out"})},
    };
}

}  // namespace metadata_sweep
