// Tiny random-weight Parakeet model files for tests and benchmarks, written
// with the fixture writer. A file is first described (keys and tensors, which
// a test may change or remove) and then written.
//
// The forced-output variant makes the transcript known in advance: the joint
// network ignores the encoder, and the predictor counts its own steps, so the
// joint sees a different predictor output after every emitted token and maps
// the n-th one to the n-th forced token (and, for TDT, its forced duration).
// A 1 s clip at 16 kHz gives 13 encoder frames of 80 ms.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "model_spec.h"

namespace parakeet_fixture {

enum class Head { kTdt, kRnnt, kCtc };

struct Options {
    Head head = Head::kTdt;
    int64_t layers = 2;
    int64_t d_model = 32;
    int64_t heads = 4;
    int64_t d_ff = 64;
    int64_t kernel = 5;
    int64_t mels = 16;
    int64_t channels = 8;  // subsampling channels
    int64_t pred_hidden = 16;
    int64_t pred_layers = 1;
    int64_t joint_hidden = 16;  // raised to fit the forced tokens
    bool use_bias = true;
    ggml_type matrix_type = GGML_TYPE_F32;   // encoder matrices
    ggml_type kernel_type = GGML_TYPE_F32;   // convolution kernels
    ggml_type decoder_type = GGML_TYPE_F32;  // predictor and joint of random models
    int64_t extra_pieces = 0;                // vocabulary pieces "▁t<i>" added before the blank
    uint32_t seed = 7;
    // Non-empty: the decoder emits exactly these words (lowercase letters,
    // spaces, '.' and ','), one token per word when the vocabulary has the
    // word, else "▁" and one token per letter.
    std::string forced_text;
    // TDT: the duration of each forced token in frames (0 to 4); missing
    // entries are 1. The final blank takes duration 4.
    std::vector<int32_t> forced_durations;
};

// The vocabulary: pieces of the SentencePiece form, blank last.
inline std::vector<std::string> vocabulary(int64_t extra_pieces = 0) {
    std::vector<std::string> v{"<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81he",
                               "llo",   "\xE2\x96\x81"};
    for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
    v.push_back(".");
    v.push_back(",");
    for (int64_t i = 0; i < extra_pieces; ++i) v.push_back("\xE2\x96\x81t" + std::to_string(i));
    v.push_back("<blk>");
    return v;
}

inline int32_t vocabulary_size() { return static_cast<int32_t>(vocabulary().size()); }
inline int32_t blank_id() { return vocabulary_size() - 1; }

inline int32_t piece_id(const std::string& piece) {
    const std::vector<std::string> v = vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

// The token ids the forced text decodes from.
inline std::vector<int32_t> forced_tokens(const std::string& text) {
    std::vector<int32_t> ids;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(i, end - i);
        const int32_t whole = piece_id("\xE2\x96\x81" + word);
        if (whole >= 0) {
            ids.push_back(whole);
        } else {
            ids.push_back(piece_id("\xE2\x96\x81"));
            for (char c : word) {
                const int32_t id = piece_id(std::string(1, c));
                if (id < 0) throw std::invalid_argument("parakeet fixture: cannot force the text " + text);
                ids.push_back(id);
            }
        }
        i = end;
    }
    return ids;
}

// A Parakeet file is a general model description: keys and tensors a test may
// change before writing.
using Value = fixture::Value;
using TensorEntry = fixture::TensorSpec;
using ParakeetFile = fixture::ModelSpec;

namespace detail {

// The predictor output after the n-th predictor step (n from 0): the
// counting LSTM's h = tanh(c) with c growing by sigmoid(kCountBias) a step.
inline constexpr float kCountBias = -2.1972246f;  // sigmoid = 0.1
inline double slot_value(int64_t n) {
    const double step = 1.0 / (1.0 + std::exp(-double(kCountBias)));
    return std::tanh(step * double(n + 1));
}

// Joint weights that map slot n to output row `row_of[n]` (and, for TDT,
// duration index `duration_of[n]`): hat functions of the slot value built
// from one relu unit per knot.
struct ForcedJoint {
    int64_t hidden = 0;
    std::vector<float> w_pred, b_pred, w_out;  // [H, J], [J], [J, N]
};

inline ForcedJoint forced_joint(const std::vector<int32_t>& row_of, const std::vector<int32_t>& duration_of,
                                int64_t vocab, int64_t outputs, int64_t pred_hidden, int64_t min_hidden) {
    const int64_t slots = static_cast<int64_t>(row_of.size());
    std::vector<double> knots{0.0};
    for (int64_t n = 0; n < slots; ++n) knots.push_back(slot_value(n));
    knots.push_back(knots.back() + (knots.back() - knots[knots.size() - 2]));
    ForcedJoint j;
    j.hidden = std::max<int64_t>(min_hidden, static_cast<int64_t>(knots.size()));
    j.w_pred.assign(size_t(pred_hidden * j.hidden), 0.0f);
    j.b_pred.assign(size_t(j.hidden), -10.0f);  // unused units stay off
    j.w_out.assign(size_t(j.hidden * outputs), 0.0f);
    for (size_t k = 0; k < knots.size(); ++k) {
        j.w_pred[k * size_t(pred_hidden)] = 1.0f;
        j.b_pred[k] = -static_cast<float>(knots[k]);
    }
    const float scale = 10.0f;
    auto add_hat = [&](int64_t q, int64_t output) {
        const double left = knots[size_t(q)] - knots[size_t(q - 1)], right = knots[size_t(q + 1)] - knots[size_t(q)];
        auto at = [&](int64_t unit) -> float& { return j.w_out[size_t(output * j.hidden + unit)]; };
        at(q - 1) += static_cast<float>(scale / left);
        at(q) -= static_cast<float>(scale / left + scale / right);
        at(q + 1) += static_cast<float>(scale / right);
    };
    for (int64_t n = 0; n < slots; ++n) {
        add_hat(n + 1, row_of[size_t(n)]);
        if (!duration_of.empty()) add_hat(n + 1, vocab + duration_of[size_t(n)]);
    }
    return j;
}

}  // namespace detail

inline ParakeetFile make_parakeet_file(const Options& o) {
    ParakeetFile f;
    const std::vector<std::string> pieces = vocabulary(o.extra_pieces);
    const int64_t d = o.d_model, c = o.channels, h = o.pred_hidden, v = static_cast<int64_t>(pieces.size());
    const bool tdt = o.head == Head::kTdt, ctc = o.head == Head::kCtc;
    const std::vector<int32_t> durations{0, 1, 2, 3, 4};
    auto& k = f.keys;
    k["general.architecture"] = std::string("parakeet");
    k["stt.parakeet.head_kind"] = std::string(tdt ? "tdt" : ctc ? "ctc" : "rnnt");
    k["stt.parakeet.encoder.n_layers"] = uint32_t(o.layers);
    k["stt.parakeet.encoder.d_model"] = uint32_t(d);
    k["stt.parakeet.encoder.n_heads"] = uint32_t(o.heads);
    k["stt.parakeet.encoder.d_ff"] = uint32_t(o.d_ff);
    k["stt.parakeet.encoder.conv_kernel"] = uint32_t(o.kernel);
    k["stt.parakeet.encoder.subsampling_factor"] = uint32_t(8);
    k["stt.parakeet.encoder.subsampling_channels"] = uint32_t(c);
    k["stt.parakeet.encoder.pos_emb_max_len"] = uint32_t(5000);
    k["stt.parakeet.encoder.use_bias"] = o.use_bias;
    k["stt.frontend.type"] = std::string("mel");
    k["stt.frontend.num_mels"] = uint32_t(o.mels);
    k["stt.frontend.sample_rate"] = uint32_t(16000);
    k["stt.frontend.n_fft"] = uint32_t(512);
    k["stt.frontend.win_length"] = uint32_t(400);
    k["stt.frontend.hop_length"] = uint32_t(160);
    k["stt.frontend.window"] = std::string("hann");
    k["stt.frontend.normalize"] = std::string("per_feature");
    k["stt.frontend.dither"] = 0.0f;
    k["stt.frontend.pre_emphasis"] = 0.97f;
    k["stt.frontend.f_min"] = 0.0f;
    k["stt.frontend.f_max"] = 8000.0f;
    k["tokenizer.ggml.model"] = std::string("unigram");
    k["tokenizer.ggml.tokens"] = pieces;
    std::vector<int32_t> types(size_t(v), 1);
    types.front() = 2;
    types.back() = 3;
    k["tokenizer.ggml.token_type"] = types;
    k["tokenizer.ggml.unknown_token_id"] = int32_t(0);

    uint32_t seed = o.seed * 1000;
    auto random = [&](float scale, float offset = 0.0f) { return fixture::Fill::random(++seed, scale, offset); };
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape, fixture::Fill fill) {
        f.tensors.push_back({name, type, std::move(shape), std::move(fill)});
    };
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        add(name, o.matrix_type, {in, out}, random(1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
        add(name, GGML_TYPE_F32, {n}, random(scale, offset));
    };

    const int64_t fq = (((o.mels - 1) / 2) / 2) / 2 + 1;
    for (const char* conv : {"0", "2", "5"}) {
        add(std::string("enc.pre_encode.conv.") + conv + ".weight", o.kernel_type, {3, 3, 1, c}, random(0.5f));
        vec(std::string("enc.pre_encode.conv.") + conv + ".bias", c, 0.1f);
    }
    for (const char* conv : {"3", "6"}) {
        add(std::string("enc.pre_encode.conv.") + conv + ".weight", o.kernel_type, {1, 1, c, c},
            random(1.0f / std::sqrt(float(c))));
        vec(std::string("enc.pre_encode.conv.") + conv + ".bias", c, 0.1f);
    }
    matrix("enc.pre_encode.out.weight", fq * c, d);
    vec("enc.pre_encode.out.bias", d, 0.1f);

    for (int64_t i = 0; i < o.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            vec(p + norm + ".weight", d, 0.2f, 1.0f);
            vec(p + norm + ".bias", d, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            matrix(p + ff + ".linear1.weight", d, o.d_ff);
            matrix(p + ff + ".linear2.weight", o.d_ff, d);
            if (o.use_bias) {
                vec(p + ff + ".linear1.bias", o.d_ff, 0.1f);
                vec(p + ff + ".linear2.bias", d, 0.1f);
            }
        }
        for (const char* lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            matrix(p + "attn." + lin + ".weight", d, d);
            if (o.use_bias) vec(p + "attn." + lin + ".bias", d, 0.1f);
        }
        matrix(p + "attn.linear_pos.weight", d, d);
        add(p + "attn.pos_bias_u", GGML_TYPE_F32, {d / o.heads, o.heads}, random(0.3f));
        add(p + "attn.pos_bias_v", GGML_TYPE_F32, {d / o.heads, o.heads}, random(0.3f));
        add(p + "conv.pointwise1.weight", o.kernel_type, {1, d, 2 * d}, random(1.0f / std::sqrt(float(d))));
        add(p + "conv.depthwise.weight", o.kernel_type, {o.kernel, 1, d}, random(0.5f));
        add(p + "conv.pointwise2.weight", o.kernel_type, {1, d, d}, random(1.0f / std::sqrt(float(d))));
        if (o.use_bias) {
            vec(p + "conv.pointwise1.bias", 2 * d, 0.1f);
            vec(p + "conv.depthwise.bias", d, 0.1f);
            vec(p + "conv.pointwise2.bias", d, 0.1f);
        }
        vec(p + "conv.bn.weight", d, 0.2f, 1.0f);
        vec(p + "conv.bn.bias", d, 0.1f);
        vec(p + "conv.bn.running_mean", d, 0.2f);
        vec(p + "conv.bn.running_var", d, 0.3f, 1.0f);  // stays positive
    }

    if (ctc) {
        add("head.ctc.weight", o.matrix_type, {1, d, v}, random(1.0f / std::sqrt(float(d))));
        vec("head.ctc.bias", v, 0.1f);
        return f;
    }
    const int64_t extra = tdt ? int64_t(durations.size()) : 0, outputs = v + extra;
    k["stt.parakeet.predictor.hidden"] = uint32_t(h);
    k["stt.parakeet.predictor.n_layers"] = uint32_t(o.pred_layers);
    k["stt.parakeet.predictor.vocab"] = uint32_t(v);
    k["stt.parakeet.joint.num_extra_outputs"] = uint32_t(extra);
    k["stt.parakeet.joint.activation"] = std::string("relu");
    if (tdt) k["stt.parakeet.tdt.durations"] = durations;

    const bool forced = !o.forced_text.empty();
    add("pred.embed.weight", forced ? GGML_TYPE_F32 : o.decoder_type, {h, v}, random(0.5f));
    for (int64_t l = 0; l < o.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        if (forced) {
            // Every unit but the first stays at zero; the first adds 0.1 to
            // its cell each step (i = 0.1, f = g = o = 1).
            std::vector<float> bias(size_t(4 * h), 0.0f);
            bias[0] = detail::kCountBias;
            bias[size_t(h)] = 30.0f;
            bias[size_t(2 * h)] = 30.0f;
            bias[size_t(3 * h)] = 30.0f;
            add(p + "Wx", GGML_TYPE_F32, {h, 4 * h}, fixture::Fill::constant(0.0f));
            add(p + "Wh", GGML_TYPE_F32, {h, 4 * h}, fixture::Fill::constant(0.0f));
            add(p + "bias", GGML_TYPE_F32, {4 * h}, fixture::Fill::given(bias));
        } else {
            add(p + "Wx", o.decoder_type, {h, 4 * h}, random(1.0f / std::sqrt(float(h))));
            add(p + "Wh", o.decoder_type, {h, 4 * h}, random(1.0f / std::sqrt(float(h))));
            vec(p + "bias", 4 * h, 0.2f);
        }
    }
    if (forced) {
        std::vector<int32_t> rows = forced_tokens(o.forced_text), duration_of;
        if (tdt) {
            for (size_t n = 0; n < rows.size(); ++n) {
                duration_of.push_back(n < o.forced_durations.size() ? o.forced_durations[n] : 1);
            }
            duration_of.push_back(4);
        }
        rows.push_back(static_cast<int32_t>(v - 1));
        const detail::ForcedJoint j = detail::forced_joint(rows, duration_of, v, outputs, h, o.joint_hidden);
        k["stt.parakeet.joint.hidden"] = uint32_t(j.hidden);
        add("joint.enc.weight", GGML_TYPE_F32, {d, j.hidden}, fixture::Fill::constant(0.0f));
        add("joint.enc.bias", GGML_TYPE_F32, {j.hidden}, fixture::Fill::constant(0.0f));
        add("joint.pred.weight", GGML_TYPE_F32, {h, j.hidden}, fixture::Fill::given(j.w_pred));
        add("joint.pred.bias", GGML_TYPE_F32, {j.hidden}, fixture::Fill::given(j.b_pred));
        add("joint.out.weight", GGML_TYPE_F32, {j.hidden, outputs}, fixture::Fill::given(j.w_out));
        add("joint.out.bias", GGML_TYPE_F32, {outputs}, fixture::Fill::constant(0.0f));
        return f;
    }
    const int64_t jh = o.joint_hidden;
    k["stt.parakeet.joint.hidden"] = uint32_t(jh);
    add("joint.enc.weight", o.decoder_type, {d, jh}, random(1.0f / std::sqrt(float(d))));
    vec("joint.enc.bias", jh, 0.1f);
    add("joint.pred.weight", o.decoder_type, {h, jh}, random(1.0f / std::sqrt(float(h))));
    vec("joint.pred.bias", jh, 0.1f);
    add("joint.out.weight", o.decoder_type, {jh, outputs}, random(1.0f / std::sqrt(float(jh))));
    vec("joint.out.bias", outputs, 0.1f);
    return f;
}

// Adds a language prompt of two entries ("en" 0, "de" 1) to a model of
// width d.
inline ParakeetFile with_prompt(ParakeetFile f, int64_t d) {
    f.keys["stt.parakeet.prompt.num_prompts"] = uint32_t(2);
    f.keys["stt.parakeet.prompt.hidden"] = uint32_t(8);
    f.keys["stt.parakeet.prompt.field"] = std::string("target_lang");
    f.keys["stt.parakeet.prompt.activation"] = std::string("relu");
    f.keys["stt.parakeet.prompt.dictionary.locales"] = std::vector<std::string>{"en", "de"};
    f.keys["stt.parakeet.prompt.dictionary.indices"] = std::vector<int32_t>{0, 1};
    f.tensors.push_back({"prompt.mlp.0.weight", GGML_TYPE_F32, {d + 2, 8}, fixture::Fill::random(91, 0.3f)});
    f.tensors.push_back({"prompt.mlp.0.bias", GGML_TYPE_F32, {8}, fixture::Fill::random(92, 0.1f)});
    f.tensors.push_back({"prompt.mlp.2.weight", GGML_TYPE_F32, {8, d}, fixture::Fill::random(93, 0.3f)});
    f.tensors.push_back({"prompt.mlp.2.bias", GGML_TYPE_F32, {d}, fixture::Fill::random(94, 0.1f)});
    return f;
}

// Adds a VAD head to a model of width d, with segments of at most
// `max_segment_seconds`: longer clips take the long-form road.
inline ParakeetFile with_vad_head(ParakeetFile f, int64_t d, float max_segment_seconds) {
    f.keys["stt.parakeet.vad.hidden"] = uint32_t(4);
    f.keys["stt.parakeet.vad.context_kernel"] = uint32_t(3);
    f.keys["stt.parakeet.vad.activation"] = std::string("silu");
    f.keys["stt.parakeet.vad.speech_threshold"] = 0.5f;
    f.keys["stt.parakeet.vad.min_speech_seconds"] = 0.1f;
    f.keys["stt.parakeet.vad.min_gap_seconds"] = 0.1f;
    f.keys["stt.parakeet.segmenter.max_segment_seconds"] = max_segment_seconds;
    f.keys["stt.parakeet.segmenter.min_segment_seconds"] = 1.0f;
    f.keys["stt.parakeet.segmenter.min_pause_seconds"] = 0.2f;
    f.keys["stt.parakeet.segmenter.scan_block_seconds"] = 120.0f;
    f.tensors.push_back({"vad.proj.weight", GGML_TYPE_F32, {1, d, 4}, fixture::Fill::random(81)});
    f.tensors.push_back({"vad.proj.bias", GGML_TYPE_F32, {4}, fixture::Fill::random(82)});
    f.tensors.push_back({"vad.ctx.weight", GGML_TYPE_F32, {3, 4, 4}, fixture::Fill::random(83)});
    f.tensors.push_back({"vad.ctx.bias", GGML_TYPE_F32, {4}, fixture::Fill::random(84)});
    f.tensors.push_back({"vad.out.weight", GGML_TYPE_F32, {1, 4, 1}, fixture::Fill::random(85)});
    f.tensors.push_back({"vad.out.bias", GGML_TYPE_F32, {1}, fixture::Fill::random(86)});
    return f;
}

// Makes a model stream cache-aware: chunked_limited attention with the
// menu's first (left, right) pair as its default, first chunks of
// `sampling_frames_first` mel frames (0: the model's default), causal
// convolutions (left context kernel - 1, right 0) and frame-local features
// (no normalisation).
inline ParakeetFile with_cache_aware(ParakeetFile f, const std::vector<std::pair<int32_t, int32_t>>& menu,
                                     int32_t sampling_frames_first, int64_t kernel) {
    f.keys["stt.parakeet.encoder.att_context_style"] = std::string("chunked_limited");
    f.keys["stt.parakeet.encoder.att_context_left"] = menu.front().first;
    f.keys["stt.parakeet.encoder.att_context_right"] = menu.front().second;
    std::vector<int32_t> pairs;
    for (const auto& [left, right] : menu) {
        pairs.push_back(left);
        pairs.push_back(right);
    }
    f.keys["stt.parakeet.encoder.att_context_size_choices"] = pairs;
    if (sampling_frames_first > 0) {
        f.keys["stt.parakeet.encoder.streaming.sampling_frames_first"] = sampling_frames_first;
    }
    f.keys["stt.parakeet.encoder.conv_context_left"] = int32_t(kernel - 1);
    f.keys["stt.parakeet.encoder.conv_context_right"] = int32_t(0);
    f.keys["stt.frontend.normalize"] = std::string("none");
    // The causal subsampling keeps n / 2 + 1 bands at each stage.
    const auto mels = int64_t(std::get<uint32_t>(f.keys["stt.frontend.num_mels"]));
    const auto channels = int64_t(std::get<uint32_t>(f.keys["stt.parakeet.encoder.subsampling_channels"]));
    for (auto& t : f.tensors) {
        if (t.name == "enc.pre_encode.out.weight") t.shape[0] = (((mels / 2 + 1) / 2 + 1) / 2 + 1) * channels;
    }
    return f;
}

// Makes a model stream buffered windows: chunked_limited_with_rc attention
// with the three menus of left context, chunk and right context (encoder
// frames).
inline ParakeetFile with_buffered(ParakeetFile f, const std::vector<int32_t>& left, const std::vector<int32_t>& chunk,
                                  const std::vector<int32_t>& right) {
    f.keys["stt.parakeet.encoder.att_context_style"] = std::string("chunked_limited_with_rc");
    f.keys["stt.parakeet.encoder.att_chunk_left_choices"] = left;
    f.keys["stt.parakeet.encoder.att_chunk_chunk_choices"] = chunk;
    f.keys["stt.parakeet.encoder.att_chunk_right_choices"] = right;
    return f;
}

// Describes and writes a model file in one step.
inline void write_parakeet_fixture(const std::string& path, const Options& options) {
    make_parakeet_file(options).write(path);
}

}  // namespace parakeet_fixture
