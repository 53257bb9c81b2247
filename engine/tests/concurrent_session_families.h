// The families of architectures the concurrency tests meet, each with a
// model large enough that its graphs keep several threads busy (4 layers of
// width 64, Q8_0 matrices, 32 mel bands) and small enough to run in seconds.
// The decoders are the fixtures' forced-output variants, which answer in a
// few tokens: their encoders still read the audio, and the raw numbers each
// session keeps of its run are the encoder's.
//
// Header-only: every test program is a single source file.
#pragma once

#include "arch/medasr/medasr_model.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/whisper/whisper_model.h"
#include "cohere_fixture.h"
#include "concurrent_sessions.h"
#include "family/encdec/encdec_model.h"
#include "medasr_fixture.h"
#include "moonshine_fixture.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "whisper_fixture.h"
#include "whisper_forced_fixture.h"

namespace concurrent_session_families {

using concurrent_sessions::Family;
using concurrent_sessions::Road;

inline fixture::ModelSpec parakeet_model(parakeet_fixture::Head head) {
    parakeet_fixture::Options o;
    o.head = head;
    o.layers = 4;
    o.d_model = 64;
    o.d_ff = 128;
    o.mels = 32;
    o.matrix_type = GGML_TYPE_Q8_0;
    return parakeet_fixture::make_parakeet_file(o);
}

inline fixture::ModelSpec parakeet_stream_model() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kRnnt;
    fixture::ModelSpec f =
        parakeet_fixture::with_cache_aware(parakeet_model(o.head), {{8, 3}, {8, 1}, {8, 0}}, 1, o.kernel);
    // The causal subsampling's output rows no longer fit the blocks of Q8_0.
    const std::vector<int64_t> shape = f.tensor("enc.pre_encode.out.weight")->shape;
    f.replace_tensor("enc.pre_encode.out.weight", GGML_TYPE_F32, shape);
    return f;
}

inline fixture::ModelSpec medasr_model() {
    medasr_fixture::Options o;
    o.g.mels = 32;
    o.g.hidden = 64;
    o.g.heads = 4;
    o.g.intermediate = 128;
    o.g.blocks = 4;
    o.g.max_pos_emb = 1024;
    o.matrix_type = GGML_TYPE_Q8_0;
    return medasr_fixture::make_file(o);
}

inline fixture::ModelSpec cohere_model() {
    cohere_fixture::Options o = cohere_fixture::forced({"\xE2\x96\x81hello", "\xE2\x96\x81world"});
    o.enc_layers = 4;
    o.d_model = 64;
    o.heads = 4;
    o.d_ff = 128;
    o.hidden = 64;
    o.inner = 128;
    o.matrix_type = GGML_TYPE_Q8_0;
    return cohere_fixture::make_cohere_file(o);
}

// Transforms of 512 points: the front end's radix-2 road, which the
// sanitizer build runs in a fraction of the time a 400-point transform
// takes.
inline constexpr int64_t kTransformPoints = 512;

// Whisper files carry the front end's tables, sized by the transform, and
// take only a window of the transform's length.
inline void with_whisper_radix2_tables(fixture::ModelSpec& s, int64_t mels) {
    s.set("stt.frontend.n_fft", uint32_t(kTransformPoints));
    s.set("stt.frontend.win_length", uint32_t(kTransformPoints));
    s.replace_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {kTransformPoints / 2 + 1, mels});
    s.replace_tensor("frontend.window", GGML_TYPE_F32, {kTransformPoints});
    s.tensor("frontend.window")->fill = fixture::Fill::given(whisper_fixture::periodic_hann(kTransformPoints));
}

inline int32_t whisper_text_id(const whisper_fixture::TokenIds& ids, const std::string& text) {
    const std::vector<std::string> all = whisper_fixture::vocabulary(ids).text;
    return int32_t(std::find(all.begin(), all.end(), text) - all.begin());
}

inline fixture::ModelSpec whisper_model() {
    whisper_fixture::Options o;
    o.enc_layers = 4;
    o.mels = 32;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.compact_vocabulary = true;
    // After the start, the language and the task: a timed "hello world".
    const whisper_fixture::TokenIds ids = whisper_fixture::token_ids(o.vocab);
    const std::vector<int32_t> answer{ids.timestamp(0), whisper_text_id(ids, " hello"), whisper_text_id(ids, " world"),
                                      ids.timestamp(100), ids.eot};
    fixture::ModelSpec s =
        whisper_fixture::gguf_spec(whisper_forced::forced(o, whisper_forced::sequence_from(2, answer)));
    with_whisper_radix2_tables(s, o.mels);
    return s;
}

inline fixture::ModelSpec moonshine_model() {
    moonshine_fixture::Geometry g;
    g.width = 64;
    g.heads = 4;
    g.enc_layers = 4;
    g.enc_ffn = 128;
    g.dec_ffn = 128;
    g.matrix_type = GGML_TYPE_Q8_0;
    fixture::ModelSpec s = moonshine_fixture::model_description(g);
    moonshine_fixture::force(s, g, moonshine_fixture::chain({5, 9}));
    return s;
}

inline fixture::ModelSpec qwen3_asr_model() {
    qwen3_asr_fixture::Geometry g;
    g.enc_width = 64;
    g.enc_heads = 4;
    g.enc_ffn = 128;
    g.mels = 32;
    g.enc_layers = 4;
    g.hidden = 64;
    g.heads = 4;
    g.kv_heads = 2;
    g.head_dim = 16;
    g.ffn = 128;
    g.mrope = {4, 2, 2};
    g.matrix_type = GGML_TYPE_Q8_0;
    // A random decoder would talk for hundreds of tokens; this one answers
    // with five and stops.
    fixture::ModelSpec s = qwen3_asr_fixture::forced_description(qwen3_asr_fixture::hi_chain(), g);
    s.set("stt.frontend.n_fft", uint32_t(kTransformPoints));
    return s;
}

// Greedy decoding only: no fallback to sampling at higher temperatures.
inline const auralis_whisper_run_ext* greedy_whisper() {
    static const auralis_whisper_run_ext ext = [] {
        auralis_whisper_run_ext e;
        auralis_whisper_run_ext_init(&e);
        e.temperature = 0.0f;
        e.temperature_increment = 0.0f;
        return e;
    }();
    return &ext;
}

// The numbers each session keeps of its last run: the encoder's output, or
// the CTC logits.
template <class Session, auto member>
inline std::vector<float> kept(auralis_session* session) {
    return static_cast<Session*>(session)->*member;
}
inline const auto parakeet_encoder_output = kept<auralis::ParakeetSession, &auralis::ParakeetSession::encoder_output>;
inline const auto medasr_logits = kept<auralis::medasr::MedAsrSession, &auralis::medasr::MedAsrSession::logits>;
inline const auto encdec_encoder_output = kept<auralis::EncDecSession, &auralis::EncDecSession::encoder_host>;
inline const auto moonshine_encoder_output = kept<auralis::MoonshineSession, &auralis::MoonshineSession::enc_out>;
inline const auto whisper_encoder_output =
    kept<auralis::whisper::WhisperSession, &auralis::whisper::WhisperSession::enc_out_host>;
inline const auto qwen3_asr_audio_embeddings =
    kept<auralis::qwen3_asr::QwenAsrSession, &auralis::qwen3_asr::QwenAsrSession::enc_out>;

inline Family stream_family() { return {"parakeet_stream", parakeet_stream_model, Road::kStream, nullptr}; }

inline std::vector<Family> families() {
    return {
        {"parakeet_tdt", [] { return parakeet_model(parakeet_fixture::Head::kTdt); }, Road::kRun,
         parakeet_encoder_output},
        {"medasr_ctc", medasr_model, Road::kRun, medasr_logits},
        {"cohere", cohere_model, Road::kRun, encdec_encoder_output},
        {"whisper", whisper_model, Road::kRun, whisper_encoder_output, greedy_whisper()},
        {"moonshine", moonshine_model, Road::kRun, moonshine_encoder_output},
        {"qwen3_asr", qwen3_asr_model, Road::kRun, qwen3_asr_audio_embeddings},
        stream_family(),
        {"qwen3_asr_batch", qwen3_asr_model, Road::kBatch, nullptr},
    };
}

}  // namespace concurrent_session_families
