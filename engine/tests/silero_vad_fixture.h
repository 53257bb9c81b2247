// Tiny Silero VAD model files, and a plain double-precision reference of the
// network to check the engine's frames against.
//
// The tiny geometry: n_fft 16, hop 8, 32-sample frames with 4 samples of
// context and 4 of reflection, channels 9, 8, 8, 8, 8, strides 1, 2, 2, 1
// (time steps 4, 4, 2, 1, 1) and an LSTM of 8 units (one tile of 32 gates).
// The shipped geometry is what the legacy file holds.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gguf_fixture.h"
#include "model_spec.h"

namespace silero_fixture {

// A Geometry fixes the network's sizes, random_weights makes repeatable tensors that fit it, and
// the same Weights then go three ways: into a GGUF description, into the records of a legacy file,
// and into Reference, which runs the network in plain loops. Tests load one of the files in the
// engine and compare its probabilities with Reference or with the other file. The order in which
// random_weights adds its tensors matters, because it sets their seeds and legacy_records moves
// the first one to the end.
struct Geometry {
    int32_t n_fft, hop, frame, context, reflect, hidden;
    int32_t channels[5];
    int32_t strides[4];

    int32_t bins() const { return n_fft / 2 + 1; }
    int32_t padded_len() const { return context + frame + reflect; }
    // Counts the whole transform windows that fit in the padded frame. Tiny: (40 - 16) / 8 + 1 =
    // 4. Shipped: (640 - 256) / 128 + 1 = 4.
    int32_t stft_steps() const { return (padded_len() - n_fft) / hop + 1; }
    // A kernel of 3 with one zero step at each end turns t steps into (t - 1) / stride + 1, in
    // integer division: 4 steps at stride 2 give 2, and 2 give 1. Layer 4 stands for the output of
    // the last convolution.
    int32_t steps(int layer) const {  // time steps into layer `layer` (0..4)
        int32_t t = stft_steps();
        for (int d = 0; d < layer; ++d) t = (t - 1) / strides[d] + 1;
        return t;
    }
};

// The first channel count must equal bins(), because the first convolution reads the magnitudes,
// and the last one is the input width of the LSTM. Both geometries must end in a single time step,
// as the LSTM takes one step per frame.
inline constexpr Geometry kTiny{16, 8, 32, 4, 4, 8, {9, 8, 8, 8, 8}, {1, 2, 2, 1}};
inline constexpr Geometry kShipped{256, 128, 512, 64, 64, 128, {129, 128, 64, 64, 128}, {1, 2, 2, 1}};

// The fourteen tensors by their model names, in catalog order, with values.
struct Weights {
    // The number of values is the product of the shape. In ggml order the first dimension varies
    // fastest, so a shape {C, R} is read as values[r * C + i].
    struct Tensor {
        std::string name;
        std::vector<int64_t> shape;  // ggml order
        std::vector<float> values;
    };
    std::vector<Tensor> tensors;

    // A linear search that throws on an unknown name, so a misspelt tensor stops the test and is
    // not read as zeros.
    const std::vector<float>& operator[](const std::string& name) const {
        for (const Tensor& t : tensors) {
            if (t.name == name) return t.values;
        }
        throw std::invalid_argument("no tensor " + name);
    }
};

// The same geometry and seed give the same weights. Each tensor takes the next seed, so adding or
// moving one changes the values of those that follow it.
inline Weights random_weights(const Geometry& g, uint32_t seed = 11) {
    Weights w;
    auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        size_t count = 1;
        for (int64_t d : shape) count *= size_t(d);
        w.tensors.push_back({name, shape, fixture::fill_values(fixture::Fill::random(seed++, scale), count)});
    };
    // Four gate rows for each hidden unit, in blocks: 4 * 8 = 32 for the tiny geometry.
    const int64_t gates = 4 * int64_t(g.hidden);
    // Twice as many rows as bins: the real parts of all the bins first, then the imaginary parts.
    add("frontend.stft_basis", {g.n_fft, 2 * int64_t(g.bins())}, 0.25f);
    for (int d = 0; d < 4; ++d) {
        // One output value sums 3 * c_in products, so the scale falls with the square root of that
        // number and the activations keep a similar size in either geometry. Tiny layer 0: 1.5 /
        // sqrt(27) is about 0.29.
        add("enc." + std::to_string(d) + ".conv.weight", {3, g.channels[d], g.channels[d + 1]},
            1.5f / std::sqrt(3.0f * float(g.channels[d])));
        add("enc." + std::to_string(d) + ".conv.bias", {g.channels[d + 1]}, 0.1f);
    }
    add("lstm.weight_ih", {g.channels[4], gates}, 1.0f / std::sqrt(float(g.channels[4])));
    add("lstm.weight_hh", {g.hidden, gates}, 1.0f / std::sqrt(float(g.hidden)));
    add("lstm.bias_ih", {gates}, 0.2f);
    add("lstm.bias_hh", {gates}, 0.2f);
    add("head.weight", {g.hidden}, 1.0f);
    add("head.bias", {1}, 0.3f);
    return w;
}

inline fixture::ModelSpec gguf_spec(const Geometry& g, const Weights& w) {
    fixture::ModelSpec description;
    description.set("general.architecture", std::string("silero_vad"))
        .set("stt.frontend.sample_rate", uint32_t(16000))
        .set("stt.frontend.n_fft", uint32_t(g.n_fft))
        .set("stt.frontend.hop_length", uint32_t(g.hop))
        .set("stt.vad.frame_samples", uint32_t(g.frame))
        .set("stt.silero_vad.context_samples", uint32_t(g.context))
        .set("stt.silero_vad.reflect_pad", uint32_t(g.reflect))
        .set("stt.silero_vad.lstm_hidden", uint32_t(g.hidden))
        .set("stt.silero_vad.encoder_channels", std::vector<int32_t>(g.channels, g.channels + 5))
        .set("stt.silero_vad.encoder_strides", std::vector<int32_t>(g.strides, g.strides + 4));
    // The values are passed on as they are, so the file holds the very floats that Reference
    // computes with.
    for (const auto& t : w.tensors)
        description.add_tensor(t.name, GGML_TYPE_F32, t.shape, fixture::Fill::given(t.values));
    return description;
}

// Calling random_weights(kTiny, seed) with the same seed gives the weights of this file again, for
// use with Reference.
inline fixture::ModelSpec tiny_spec(uint32_t seed = 11) { return gguf_spec(kTiny, random_weights(kTiny, seed)); }

// Speech-like test input: a few tones and noise at changing levels.
inline std::vector<float> test_pcm(size_t samples, uint32_t seed = 3) {
    std::vector<float> noise = fixture::fill_values(fixture::Fill::random(seed, 0.3f), samples);
    std::vector<float> pcm(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        // The slow 0.7 Hz factor moves the 220 Hz tone between silence and a level of 0.4, first
        // reached after about 0.36 s, while the noise starts at its full level and fades in and
        // out with the cosine.
        pcm[i] = float(0.4 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 0.7 * t) + noise[i] * std::cos(3 * t));
    }
    return pcm;
}

// The network in index form, in double precision, one frame at a time. The
// stream state (context, h, c) carries over between calls of frames().
class Reference {
public:
    // Geometry and weights are copied, so the reference does not depend on the caller's objects
    // staying alive.
    Reference(const Geometry& g, const Weights& w) : g_(g), w_(w) { reset(); }

    void reset() {
        context_.assign(size_t(g_.context), 0.0);
        h_.assign(size_t(g_.hidden), 0.0);
        c_.assign(size_t(g_.hidden), 0.0);
    }

    // The input must hold n * frame samples. Frames run strictly in order, because each one reads
    // the context, h and c that the one before it left.
    std::vector<double> frames(const float* pcm, size_t n) {
        std::vector<double> out;
        for (size_t f = 0; f < n; ++f) out.push_back(frame(pcm + f * size_t(g_.frame)));
        return out;
    }

private:
    static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    double frame(const float* samples) {
        const size_t window_len = size_t(g_.context + g_.frame);
        std::vector<double> w(window_len + size_t(g_.reflect));
        for (size_t i = 0; i < size_t(g_.context); ++i) w[i] = context_[i];
        for (size_t i = 0; i < size_t(g_.frame); ++i) w[size_t(g_.context) + i] = samples[i];
        // The end is mirrored around the last sample without repeating it. Tiny: the window is 36
        // long, so w[36] = w[34], w[37] = w[33], up to w[39] = w[31].
        for (size_t j = 0; j < size_t(g_.reflect); ++j) w[window_len + j] = w[window_len - 2 - j];
        // The last context samples of this window, before the mirrored part, lead the next frame
        // (tiny: w[32] to w[35]). This must follow the loop that copies the old context into w, or
        // the old values would be lost.
        for (size_t i = 0; i < size_t(g_.context); ++i) context_[i] = w[size_t(g_.frame) + i];

        // x[t][c]: STFT magnitudes, then each layer's output.
        const auto& basis = w_["frontend.stft_basis"];
        const int32_t bins = g_.bins();
        std::vector<std::vector<double>> x(size_t(g_.stft_steps()), std::vector<double>(size_t(bins)));
        for (int32_t t = 0; t < g_.stft_steps(); ++t) {
            for (int32_t k = 0; k < bins; ++k) {
                double re = 0, im = 0;
                for (int32_t n = 0; n < g_.n_fft; ++n) {
                    // The last index is 3 * 8 + 15 = 39 for the tiny geometry, which is exactly
                    // the end of the padded frame.
                    const double v = w[size_t(t * g_.hop + n)];
                    re += basis[size_t(k * g_.n_fft + n)] * v;
                    im += basis[size_t((bins + k) * g_.n_fft + n)] * v;
                }
                x[size_t(t)][size_t(k)] = std::sqrt(re * re + im * im);
            }
        }
        // The strides bring the 4 steps down to one, so x[0] is the entire encoder output used
        // below.
        for (int d = 0; d < 4; ++d) x = conv(d, x);

        const auto& w_ih = w_["lstm.weight_ih"];
        const auto& w_hh = w_["lstm.weight_hh"];
        const auto& b_ih = w_["lstm.bias_ih"];
        const auto& b_hh = w_["lstm.bias_hh"];
        const size_t H = size_t(g_.hidden), C = size_t(g_.channels[4]);
        // All gate sums are finished before h_ changes: each row needs the whole h_ of the
        // previous frame, so updating it inside the row loop would mix two frames.
        std::vector<double> gates(4 * H);
        for (size_t r = 0; r < 4 * H; ++r) {
            double s = double(b_ih[r]) + double(b_hh[r]);
            for (size_t i = 0; i < C; ++i) s += double(w_ih[r * C + i]) * x[0][i];
            for (size_t j = 0; j < H; ++j) s += double(w_hh[r * H + j]) * h_[j];
            gates[r] = s;
        }
        const auto& head = w_["head.weight"];
        double sum = w_["head.bias"][0];
        for (size_t i = 0; i < H; ++i) {
            // The blocks come in the order input gate, forget gate, candidate, output gate, H rows
            // apart.
            const double ig = sigmoid(gates[i]), fg = sigmoid(gates[H + i]);
            const double gg = std::tanh(gates[2 * H + i]), og = sigmoid(gates[3 * H + i]);
            // The new cell value comes first, because the hidden value on the next line is taken
            // from it.
            c_[i] = ig * gg + fg * c_[i];
            h_[i] = og * std::tanh(c_[i]);
            // Negative values are cut to zero for the head's sum alone; h_ keeps its sign for the
            // next frame.
            sum += std::max(h_[i], 0.0) * double(head[i]);
        }
        return sigmoid(sum);
    }

    // Kernel 3, one zero step at each end, the layer's stride, ReLU.
    std::vector<std::vector<double>> conv(int d, const std::vector<std::vector<double>>& in) const {
        const auto& kernel = w_["enc." + std::to_string(d) + ".conv.weight"];
        const auto& bias = w_["enc." + std::to_string(d) + ".conv.bias"];
        const int64_t c_in = g_.channels[d], c_out = g_.channels[d + 1], t_in = int64_t(in.size());
        // The same rule as Geometry::steps, so the two must change together.
        const int64_t t_out = (t_in - 1) / g_.strides[d] + 1;
        std::vector<std::vector<double>> out(static_cast<size_t>(t_out), std::vector<double>(size_t(c_out)));
        for (int64_t t = 0; t < t_out; ++t) {
            for (int64_t o = 0; o < c_out; ++o) {
                double s = bias[size_t(o)];
                for (int64_t k = 0; k < 3; ++k) {
                    // Input step under kernel position k. With stride 2, output step 1 reads steps
                    // 1, 2 and 3, and output step 0 would read -1, 0 and 1.
                    const int64_t u = t * g_.strides[d] - 1 + k;
                    // Skipping a step outside the input is the same as adding a zero for it.
                    if (u < 0 || u >= t_in) continue;
                    // The kernel's shape is {3, c_in, c_out} with the first dimension fastest,
                    // hence k + 3 * i + 3 * c_in * o.
                    for (int64_t i = 0; i < c_in; ++i)
                        s += double(kernel[size_t(k + 3 * i + 3 * c_in * o)]) * in[size_t(u)][size_t(i)];
                }
                out[size_t(t)][size_t(o)] = std::max(s, 0.0);
            }
        }
        return out;
    }

    Geometry g_;
    Weights w_;
    std::vector<double> context_, h_, c_;
};

// One record of a legacy file, as bytes are written: tests change any field.
struct LegacyRecord {
    // Kept apart from dims.size(), so a test can write a count that another row would have. The
    // writer does not compare the two.
    uint32_t n_dims;
    std::string name;
    uint32_t ftype = 0;  // 0 F32, 1 F16
    std::vector<uint32_t> dims;
    std::vector<float> values;
};

// The returned pointer belongs to a static table and stays valid until the program ends. An
// unknown name throws.
inline const char* legacy_name(const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
        {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
        {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
        {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
        {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
        {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
        {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
        {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
        {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
        {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
        {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
        {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
        {"head.weight", "_model.decoder.decoder.2.weight"},
        {"head.bias", "_model.decoder.decoder.2.bias"},
        {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
    };
    // The pair must be bound by reference: with a copy, the returned pointer would refer to a
    // string that dies with the loop step.
    for (const auto& [model, legacy] : names) {
        if (model == name) return legacy.c_str();
    }
    throw std::invalid_argument("no legacy name for " + name);
}

// The fifteen records of shipped-geometry weights, in catalog order (the
// basis last, as [256, 1, 258]; the head bias without dimensions).
inline std::vector<LegacyRecord> legacy_records(const Weights& w) {
    // Records are made in the order of w.tensors. The rotation after the loop moves the first to
    // the end and keeps the others in order, which puts the basis last only because random_weights
    // adds it first.
    std::vector<LegacyRecord> records;
    for (const auto& t : w.tensors) {
        LegacyRecord r{uint32_t(t.shape.size()), legacy_name(t.name), 0, {}, t.values};
        for (int64_t d : t.shape) r.dims.push_back(uint32_t(d));
        // The single bias value stays; only its dimension list is dropped.
        if (t.name == "head.bias") r.n_dims = 0, r.dims.clear();
        // The extra dimension of 1 leaves the number of values unchanged: 256 * 1 * 258.
        if (t.name == "frontend.stft_basis") r.n_dims = 3, r.dims = {uint32_t(t.shape[0]), 1, uint32_t(t.shape[1])};
        records.push_back(r);
    }
    // The file's own order: encoder, decoder, head, then the basis.
    std::rotate(records.begin(), records.begin() + 1, records.end());
    return records;
}

// Fixed values that go with kShipped and not with the weights passed in. The first is the frame
// length, which a test changes to 256.
inline std::vector<uint32_t> legacy_header_values() {
    return {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
}

// Writes the prefix, version, header and records one after the other, exactly as given and without
// any checks, so tests can produce broken files. Nothing tells the reader how many records follow.
inline fixture::ByteWriter legacy_file(const std::vector<LegacyRecord>& records,
                                       std::vector<uint32_t> version = {6, 2, 0},
                                       std::vector<uint32_t> header = legacy_header_values()) {
    fixture::ByteWriter out = fixture::legacy_silero_prefix();
    for (uint32_t v : version) out.u32(v);
    for (uint32_t v : header) out.u32(v);
    for (const LegacyRecord& r : records) {
        out.u32(r.n_dims).u32(uint32_t(r.name.size())).u32(r.ftype);
        // Writes as many dimensions as dims holds, whatever n_dims says. A test that changes the
        // count changes the list too, or all later bytes of the record would be read out of place.
        for (uint32_t d : r.dims) out.u32(d);
        out.text(r.name);
        // Any other type is written as 32-bit floats, so a record with an unknown type still has a
        // body.
        if (r.ftype == 1) {
            for (float v : r.values) {
                const uint16_t half = ggml_fp32_to_fp16(v);
                // Low byte first: 1.0 is the half 0x3C00 and is written as 00 3C.
                out.u8(uint8_t(half & 0xFF)).u8(uint8_t(half >> 8));
            }
        } else {
            out.f32_array(r.values);
        }
    }
    return out;
}

}  // namespace silero_fixture
