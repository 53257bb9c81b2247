// The model files of the audio-LLM benchmarks, generated once into the
// cache folder: Canary-Qwen, FunASR-Nano and MOSS at the geometries of the
// public models (Q8_0 matrices, F16 kernels, random weights), or at the
// test fixtures' tiny geometries for a check that a program runs. The
// decoders' shapes for ggml's bare products come with them.
#pragma once

#include <string>

#include "../engine/tests/canary_qwen_fixture.h"
#include "../engine/tests/funasr_nano_fixture.h"
#include "../engine/tests/moss_fixture.h"
#include "bench_common.h"

namespace bench {

// A 2.5B model: a FastConformer encoder of 32 blocks of width 1024 (8
// heads, feed-forward 4096, kernel 9, 256 subsampling channels over 128 mel
// bands), the projection to 2048, and a decoder of 28 layers of width 2048
// with 16 query and 8 key/value heads of 128, intermediate 6144 and 151936
// tokens.
inline canary_qwen_fixture::Options canary_qwen_public_geometry() {
    canary_qwen_fixture::Options o;
    o.enc_layers = 32;
    o.d_model = 1024;
    o.heads = 8;
    o.d_ff = 4096;
    o.kernel = 9;
    o.channels = 256;
    o.hidden = 2048;
    o.dec_layers = 28;
    o.dec_heads = 16;
    o.kv_heads = 8;
    o.head_dim = 128;
    o.ffn = 6144;
    o.positions = 4096;
    o.vocab = 151936;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

inline std::string canary_qwen_model_file(const canary_qwen_fixture::Options& o, bool tiny) {
    return cached_file(tiny ? "canary-qwen-tiny.gguf" : "canary-qwen-2.5b-geometry-q8_0.gguf",
                       [&o](const std::string& out) { canary_qwen_fixture::model_description(o).write(out); });
}

inline LmShape canary_qwen_lm_shape(const canary_qwen_fixture::Options& o) {
    return {o.hidden,     o.dec_layers, o.dec_heads, o.kv_heads, o.head_dim, o.ffn, canary_qwen_fixture::vocab_size(o),
            o.matrix_type};
}

// A SAN-M encoder of width 512 (4 heads, feed-forward 2048, memory kernel
// 11) with 50 blocks and 20 tp blocks over 80 mel bands stacked 7 at a
// stride of 6; an adaptor to 1024 with 2 blocks of 8 heads; a decoder of 28
// layers of width 1024 with 16 query and 8 key/value heads of 128,
// feed-forwards 3072 and 151936 tokens.
inline funasr_nano_fixture::Geometry funasr_nano_public_geometry() {
    funasr_nano_fixture::Geometry g;
    g.encoder.mels = 80;
    g.encoder.d_model = 512;
    g.encoder.heads = 4;
    g.encoder.d_ff = 2048;
    g.encoder.kernel = 11;
    g.encoder.n_blocks = 50;
    g.encoder.tp_blocks = 20;
    g.adaptor_blocks = 2;
    g.adaptor_heads = 8;
    g.adaptor_d_head = 128;
    g.pre_ffn = 2048;
    g.block_ffn = 2048;
    g.hidden = 1024;
    g.dec_layers = 28;
    g.heads = 16;
    g.kv_heads = 8;
    g.head_dim = 128;
    g.ffn = 3072;
    g.positions = 32768;
    g.vocab = 151936;
    g.types.matrix = GGML_TYPE_Q8_0;
    g.types.kernel = GGML_TYPE_F16;
    return g;
}

inline std::string funasr_nano_model_file(const funasr_nano_fixture::Geometry& g, bool tiny) {
    return cached_file(tiny ? "funasr-nano-tiny.gguf" : "funasr-nano-geometry-q8_0.gguf",
                       [&g](const std::string& out) { funasr_nano_fixture::model_description(g).write(out); });
}

inline LmShape funasr_nano_lm_shape(const funasr_nano_fixture::Geometry& g) {
    return {g.hidden,      g.dec_layers, g.heads, g.kv_heads, g.head_dim, g.ffn, funasr_nano_fixture::vocab_size(g),
            g.types.matrix};
}

// A Whisper-style encoder of 24 blocks of width 1024 (16 heads,
// feed-forward 4096) over 128 mel bands with 1500 positions and 30 s
// chunks; frames merged 4 to one audio token; a decoder of 28 layers of
// width 1024 with 16 query and 8 key/value heads of 128, feed-forwards 3072
// and 151936 tokens.
inline moss_fixture::Geometry moss_public_geometry() {
    moss_fixture::Geometry g;
    g.d_model = 1024;
    g.enc_layers = 24;
    g.heads = 16;
    g.ffn = 4096;
    g.mels = 128;
    g.positions = 1500;
    g.merge = 4;
    g.dec_layers = 28;
    g.dec_heads = 16;
    g.kv_heads = 8;
    g.head_dim = 128;
    g.intermediate = 3072;
    g.context = 32768;
    g.n_samples = 480000;
    g.tokens_per_second = 12.5f;
    g.vocab = 151936;
    g.matrix_type = GGML_TYPE_Q8_0;
    g.kernel_type = GGML_TYPE_F16;
    return g;
}

inline std::string moss_model_file(const moss_fixture::Geometry& g, bool tiny) {
    return cached_file(tiny ? "moss-tiny.gguf" : "moss-geometry-q8_0.gguf",
                       [&g](const std::string& out) { moss_fixture::model_description(g).write(out); });
}

inline LmShape moss_lm_shape(const moss_fixture::Geometry& g) {
    return {
        g.d_model,    g.dec_layers, g.dec_heads, g.kv_heads, g.head_dim, g.intermediate, moss_fixture::vocab_size(g),
        g.matrix_type};
}

}  // namespace bench
