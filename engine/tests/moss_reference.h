// A plain double-precision reference of the MOSS audio path and decoder on
// the weights of a loaded model: the Whisper-style encoder of a chunk
// (whisper_reference.h on the fixture's encoder description), the frame
// merge and adaptor MLP, and the decoder over a prompt whose placeholders
// stand anywhere.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "audio_llm_reference.h"
#include "moss_fixture.h"
#include "whisper_reference.h"

namespace moss_ref {

using lmref::Values;

// x [K, D] frame-major → [K / m, H]: m frames side by side, fc1, SiLU, fc2,
// layer norm (eps of the decoder) with weight and bias.
inline Values adaptor(const auralis::moss::MossModel& m, const Values& frames) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    const int64_t H = h.dec_hidden, A = int64_t(h.audio_merge_size) * h.enc_d_model;
    const Values fc1 = lmref::values(w.adaptor_fc1_w), b1 = lmref::values(w.adaptor_fc1_b);
    const Values fc2 = lmref::values(w.adaptor_fc2_w), b2 = lmref::values(w.adaptor_fc2_b);
    const Values g = lmref::values(w.adaptor_norm_w), beta = lmref::values(w.adaptor_norm_b);
    Values x = ref::linear(fc1, &b1, frames, A, H);
    for (double& v : x) v = v / (1.0 + std::exp(-v));
    x = ref::linear(fc2, &b2, x, H, H);
    for (size_t t = 0; t < x.size(); t += size_t(H)) {
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < H; ++i) mean += x[t + size_t(i)];
        mean /= double(H);
        for (int64_t i = 0; i < H; ++i) var += (x[t + size_t(i)] - mean) * (x[t + size_t(i)] - mean);
        var /= double(H);
        for (int64_t i = 0; i < H; ++i) {
            x[t + size_t(i)] =
                (x[t + size_t(i)] - mean) / std::sqrt(var + double(h.rms_norm_eps)) * g[size_t(i)] + beta[size_t(i)];
        }
    }
    return x;
}

// whisper_reference.h's description of the model's encoder weights as the
// model holds them.
inline whisper_fixture::Description encoder_description(const auralis::moss::MossModel& m) {
    whisper_fixture::Description d;
    d.o.enc_layers = m.hparams.enc_n_layers;
    d.o.d_model = m.hparams.enc_d_model;
    d.o.heads = m.hparams.enc_n_heads;
    d.o.mels = m.hparams.enc_num_mel_bins;
    for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx); t != nullptr;
         t = ggml_get_next_tensor(m.weight_ctx, t)) {
        const std::string name = ggml_get_name(t);
        if (name.rfind("enc.", 0) != 0) continue;
        std::vector<float> values;
        auralis::tensor_to_f32(t, values, "reference");
        std::vector<int64_t> shape;
        for (int i = 0; i < ggml_n_dims(t); ++i) shape.push_back(t->ne[i]);
        d.weights.push_back({name, GGML_TYPE_F32, shape, values});
    }
    return d;
}

inline lmref::Decoder decoder(const auralis::moss::MossModel& m) {
    const auto& h = m.hparams;
    lmref::Decoder r;
    r.geometry = {h.dec_hidden,       h.dec_n_heads,  h.dec_n_kv_heads, h.dec_head_dim,
                  h.dec_intermediate, h.rms_norm_eps, h.rope_theta};
    for (const auto& w : m.weights.decoder) r.blocks.push_back(lmref::block_values(w));
    r.embedding = lmref::values(m.weights.token_embd);
    r.output_norm = lmref::values(m.weights.output_norm);
    return r;
}

// The logits [V, T] of every position; the j-th audio position takes audio
// row j.
inline Values logits(const lmref::Decoder& r, const std::vector<int32_t>& ids, const std::vector<int32_t>& audio_at,
                     const std::vector<float>& audio) {
    const int64_t H = r.geometry.hidden, T = int64_t(ids.size());
    Values x(size_t(T * H));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < H; ++i) x[size_t(t * H + i)] = r.embedding[size_t(ids[size_t(t)] * H + i)];
    }
    for (size_t j = 0; j < audio_at.size(); ++j) {
        for (int64_t i = 0; i < H; ++i) x[size_t(audio_at[j] * H + i)] = audio[j * size_t(H) + size_t(i)];
    }
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) positions[size_t(t)] = int32_t(t);
    for (const lmref::Block& b : r.blocks) {
        lmref::Cache cache;
        x = lmref::block(b, r.geometry, x, positions, cache);
    }
    const Values h = lmref::rms_norm(x, r.output_norm, H, r.geometry.eps);
    return ref::linear(r.embedding, nullptr, h, H, int64_t(r.embedding.size()) / H);
}

inline Values last_row(const Values& all, size_t V) { return Values(all.end() - int64_t(V), all.end()); }

}  // namespace moss_ref
