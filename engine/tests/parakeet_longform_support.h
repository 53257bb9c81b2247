// Model files of the long-form tests: the forced "hello world" model with a
// VAD head that hears speech everywhere (or nowhere), and an energy-keyed
// CTC model whose encoder and VAD head both tell a tone from digital
// silence, so that every tone burst is one word "hello".
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "parakeet_fixture.h"

namespace parakeet_longform_support {

inline void set_fill(parakeet_fixture::ParakeetFile& f, const std::string& name, fixture::Fill fill) {
    for (auto& t : f.tensors) {
        if (t.name == name) t.fill = fill;
    }
}

// The forced TDT "hello world" model (durations 2 and 3) whose VAD head
// answers sigmoid(bias) everywhere: +8 is speech, -8 silence.
inline parakeet_fixture::ParakeetFile forced_vad_model(float bias, float max_segment_seconds) {
    parakeet_fixture::Options o;
    o.forced_text = "hello world";
    o.forced_durations = {2, 3};
    auto f = parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), o.d_model, max_segment_seconds);
    for (const char* name : {"vad.proj.weight", "vad.proj.bias", "vad.ctx.weight", "vad.ctx.bias", "vad.out.weight"}) {
        set_fill(f, name, fixture::Fill::constant(0.0f));
    }
    set_fill(f, "vad.out.bias", fixture::Fill::constant(bias));
    return f;
}

inline constexpr int64_t kMels = 16, kChannels = 8, kWidth = 32;
inline constexpr int64_t kBands = ((kMels - 1) / 2 / 2) / 2 + 1;  // after the three stride-2 stages

// A steady loud chord of four tones across the spectrum: every mel band
// well above the front end's floor.
inline std::vector<float> tone(double seconds) {
    std::vector<float> pcm(size_t(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) {
        double v = 0.0;
        for (double hz : {400.0, 1000.0, 2500.0, 6000.0}) v += 8.0 * std::sin(2 * M_PI * hz * double(i) / 16000.0);
        pcm[i] = float(v);
    }
    return pcm;
}

// The energy-keyed model with threshold theta: the subsampling averages
// (every tap 1/9, every pointwise weight 1/C, no biases), so silence is 0
// after the first ReLU and a tone positive; the projection writes mean -
// theta to feature 0 and its negation to feature 1; the conformer layers add
// nothing and their final norms keep the sign; CTC maps a positive feature 0
// to "hello" and a negative one to blank; the VAD head reads feature 0 with
// gain 10 / theta.
inline parakeet_fixture::ParakeetFile energy_model(double theta, float max_segment_seconds) {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kCtc;
    o.mels = kMels;
    o.channels = kChannels;
    o.d_model = kWidth;
    auto f = parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), kWidth, max_segment_seconds);
    f.keys["stt.frontend.normalize"] = std::string("none");
    for (auto& t : f.tensors) {
        const bool unit = t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos;
        const bool bn = t.name.find("conv.bn.weight") != std::string::npos ||
                        t.name.find("conv.bn.running_var") != std::string::npos;
        t.fill = fixture::Fill::constant(unit || bn ? 1.0f : 0.0f);
    }
    for (const char* conv : {"0", "2", "5"}) {
        set_fill(f, std::string("enc.pre_encode.conv.") + conv + ".weight", fixture::Fill::constant(1.0f / 9.0f));
    }
    for (const char* conv : {"3", "6"}) {
        set_fill(f, std::string("enc.pre_encode.conv.") + conv + ".weight", fixture::Fill::constant(1.0f / kChannels));
    }
    const int64_t flat = kBands * kChannels;
    std::vector<float> out(size_t(flat * kWidth), 0.0f), out_bias(size_t(kWidth), 0.0f);
    for (int64_t i = 0; i < flat; ++i) {
        out[size_t(i)] = float(1.0 / double(flat));
        out[size_t(flat + i)] = -float(1.0 / double(flat));
    }
    out_bias[0] = -float(theta);
    out_bias[1] = float(theta);
    set_fill(f, "enc.pre_encode.out.weight", fixture::Fill::given(out));
    set_fill(f, "enc.pre_encode.out.bias", fixture::Fill::given(out_bias));
    const int64_t vocab = parakeet_fixture::vocabulary_size();
    std::vector<float> ctc(size_t(vocab * kWidth), 0.0f), ctc_bias(size_t(vocab), -20.0f);
    const int32_t hello = parakeet_fixture::piece_id("\xE2\x96\x81hello"), blank = parakeet_fixture::blank_id();
    ctc[size_t(hello * kWidth)] = 8.0f;
    ctc[size_t(blank * kWidth)] = -8.0f;
    ctc_bias[size_t(hello)] = 0.0f;
    ctc_bias[size_t(blank)] = 0.0f;
    set_fill(f, "head.ctc.weight", fixture::Fill::given(ctc));
    set_fill(f, "head.ctc.bias", fixture::Fill::given(ctc_bias));
    std::vector<float> proj(size_t(kWidth * 4), 0.0f), ctx(size_t(3 * 4 * 4), 0.0f);
    proj[0] = float(10.0 / theta);
    ctx[1] = 1.0f;  // output 0, input 0, the centre tap
    set_fill(f, "vad.proj.weight", fixture::Fill::given(proj));
    set_fill(f, "vad.ctx.weight", fixture::Fill::given(ctx));
    set_fill(f, "vad.out.weight", fixture::Fill::constant(10.0f));
    set_fill(f, "vad.out.bias", fixture::Fill::constant(-2.0f));
    return f;
}

// The tone's value after the averaging subsampling, by the plain reference
// of the subsampling on mel features of a steady tone ([frames, mels], band
// major): the mean over channels and bands of a frame in the middle.
inline double tone_level(const std::vector<float>& mel, int64_t frames) {
    const int64_t flat = kBands * kChannels;
    ref::PreEncodeValues w;
    w.k0 = ref::Values(9 * kChannels, 1.0 / 9.0);
    w.b0 = ref::Values(kChannels, 0.0);
    w.k2 = w.k0;
    w.b2 = w.b0;
    w.k5 = w.k0;
    w.b5 = w.b0;
    w.k3 = ref::Values(kChannels * kChannels, 1.0 / double(kChannels));
    w.b3 = w.b0;
    w.k6 = w.k3;
    w.b6 = w.b0;
    w.out_w = ref::Values(flat, 1.0 / double(flat));
    w.out_b = ref::Values(1, 0.0);
    w.channels = kChannels;
    w.d_model = 1;
    const ref::Values out = ref::pre_encode(w, ref::Values(mel.begin(), mel.end()), frames, kMels, false, frames);
    return out[out.size() / 2];
}

}  // namespace parakeet_longform_support
