// Tiny Sortformer diarization model files for tests and benchmarks, written
// with the fixture writer; a test may change or remove keys and tensors
// before writing.
//
// The tiny geometry: encoder width 16, 2 heads, feed-forward 32, kernel 3,
// subsampling by 8 with 4 channels, 16 mels (n_fft 512, window 400, hop 160),
// 1 conformer block; transformer width 8, 2 heads, feed-forward 16, 1 block;
// 4 speakers; 1280 samples per output frame; streaming chunk 4, FIFO 4,
// speaker cache 8, update period 4, so a 3 s clip fills and compresses the
// cache. The encoder tensors are those of a Parakeet encoder of the same
// geometry.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "model_spec.h"
#include "parakeet_fixture.h"

namespace sortformer_fixture {

// Builds a complete small model in memory from one set of sizes. make_model takes the encoder
// tensors from the Parakeet fixture, adds the metadata keys, then the projection, transformer and
// speaker head tensors with seeded random values. Keys and tensor shapes come from the same
// Geometry fields, so they agree until a test changes the returned spec. Nothing is written here;
// the caller does that.
struct Geometry {
    // d_model has to divide evenly by heads, here 16 / 2 = 8 per head; the same holds for the
    // transformer's 8 / 2 = 4.
    int64_t layers = 1, d_model = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4, mels = 16;
    int64_t tf_layers = 1, tf_d_model = 8, tf_heads = 2, tf_d_ff = 16, speakers = 4;
    // Counted in output frames of 1280 samples, so a chunk of 4 is 0.32 s. A cache of 8 leaves 2
    // slots per speaker, fewer than the 3 silence frames the default stream settings reserve, so
    // the tiny model runs with a negative compression budget.
    int64_t chunk_len = 4, fifo_len = 4, spkcache_len = 8, update_period = 4;
    // Applies to the weight matrices; biases and norm weights added here stay F32. A
    // block-quantized type needs row widths that are multiples of its block size, which widths of
    // 8 and 16 are not for blocks of 32.
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 5;
};

inline fixture::ModelSpec make_model(const Geometry& g = {}) {
    parakeet_fixture::Options encoder;
    encoder.head = parakeet_fixture::Head::kCtc;
    encoder.layers = g.layers;
    encoder.d_model = g.d_model;
    encoder.heads = g.heads;
    encoder.d_ff = g.d_ff;
    encoder.kernel = g.kernel;
    encoder.mels = g.mels;
    encoder.channels = g.channels;
    encoder.matrix_type = g.matrix_type;
    encoder.seed = g.seed;
    fixture::ModelSpec f;
    for (fixture::TensorSpec& t : parakeet_fixture::make_parakeet_file(encoder).tensors) {
        // Searching backwards from position 0 tests for a prefix, so tensors of the Parakeet head
        // or any other part are left out.
        if (t.name.rfind("enc.", 0) == 0) f.tensors.push_back(std::move(t));
    }
    auto u32 = [](int64_t v) { return uint32_t(v); };
    f.set("general.architecture", std::string("sortformer"));
    f.set("stt.sortformer.max_speakers", u32(g.speakers));
    // Hop 160 times subsampling 8. All three are fixed numbers in this function, so a change to
    // one needs the others changed with it.
    f.set("stt.sortformer.frame_hop", uint32_t(1280));
    f.set("stt.sortformer.encoder.n_layers", u32(g.layers));
    f.set("stt.sortformer.encoder.d_model", u32(g.d_model));
    f.set("stt.sortformer.encoder.n_heads", u32(g.heads));
    f.set("stt.sortformer.encoder.d_ff", u32(g.d_ff));
    f.set("stt.sortformer.encoder.conv_kernel", u32(g.kernel));
    f.set("stt.sortformer.encoder.subsampling_factor", uint32_t(8));
    f.set("stt.sortformer.encoder.subsampling_channels", u32(g.channels));
    f.set("stt.sortformer.encoder.feat_in", u32(g.mels));
    f.set("stt.sortformer.encoder.pos_emb_max_len", uint32_t(5000));
    f.set("stt.sortformer.encoder.conv_norm_type", std::string("batch_norm"));
    f.set("stt.sortformer.transformer.n_layers", u32(g.tf_layers));
    f.set("stt.sortformer.transformer.d_model", u32(g.tf_d_model));
    f.set("stt.sortformer.transformer.n_heads", u32(g.tf_heads));
    f.set("stt.sortformer.transformer.d_ff", u32(g.tf_d_ff));
    f.set("stt.sortformer.transformer.activation", std::string("relu"));
    // The same value as the encoder's feat_in above: the frontend must deliver as many mels as the
    // encoder takes.
    f.set("stt.frontend.num_mels", u32(g.mels));
    f.set("stt.frontend.sample_rate", uint32_t(16000));
    f.set("stt.frontend.n_fft", uint32_t(512));
    f.set("stt.frontend.win_length", uint32_t(400));
    f.set("stt.frontend.hop_length", uint32_t(160));
    f.set("stt.frontend.window", std::string("hann"));
    f.set("stt.frontend.normalize", std::string("per_feature"));
    // Without random noise in the frontend, equal samples give equal features, which tests
    // comparing two runs rely on.
    f.set("stt.frontend.dither", 0.0f);
    f.set("stt.frontend.pre_emphasis", 0.97f);
    f.set("stt.sortformer.stream.chunk_len", u32(g.chunk_len));
    f.set("stt.sortformer.stream.spkcache_len", u32(g.spkcache_len));
    f.set("stt.sortformer.stream.fifo_len", u32(g.fifo_len));
    f.set("stt.sortformer.stream.spkcache_update_period", u32(g.update_period));

    // Each tensor added below takes the next seed, 5501 onwards for seed 5. Inserting or
    // reordering a tensor therefore changes the values of those after it.
    uint32_t seed = g.seed * 1000 + 500;
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        // The input width comes first, as ggml stores the row length in dimension 0. The scale 1 /
        // sqrt(in), 0.25 for width 16, keeps sums over a row from growing with the width.
        f.add_tensor(name, g.matrix_type, {in, out}, fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
        f.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(++seed, scale, offset));
    };
    const int64_t e = g.d_model, h = g.tf_d_model, ff = g.tf_d_ff, s = g.speakers;
    matrix("diar.encoder_proj.weight", e, h);
    vec("diar.encoder_proj.bias", h, 0.1f);
    for (int64_t i = 0; i < g.tf_layers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        // Norm weights vary around 1, so normalized values keep roughly their size, yet a graph
        // that skipped the weight would give different results.
        vec(p + "norm_1.weight", h, 0.2f, 1.0f);
        vec(p + "norm_1.bias", h, 0.1f);
        for (const char* lin : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            matrix(p + lin + ".weight", h, h);
            vec(p + lin + ".bias", h, 0.1f);
        }
        vec(p + "norm_2.weight", h, 0.2f, 1.0f);
        vec(p + "norm_2.bias", h, 0.1f);
        // The feed-forward goes from 8 up to 16 and back to 8, so a swapped shape cannot pass
        // unnoticed.
        matrix(p + "ff.in.weight", h, ff);
        vec(p + "ff.in.bias", ff, 0.1f);
        matrix(p + "ff.out.weight", ff, h);
        vec(p + "ff.out.bias", h, 0.1f);
    }
    matrix("diar.fc1.weight", h, h);
    vec("diar.fc1.bias", h, 0.1f);
    matrix("diar.single_spk_head.weight", h, s);
    vec("diar.single_spk_head.bias", s, 0.5f);
    // Takes twice the transformer width, 16 inputs here, unlike single_spk_head with 8.
    matrix("diar.spk_head.weight", 2 * h, s);
    vec("diar.spk_head.bias", s, 0.1f);
    return f;
}

}  // namespace sortformer_fixture
