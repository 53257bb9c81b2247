// The encoder graph of one chunk of a cache-aware stream: the subsampling of
// the chunk's mel frames (with the pre-encode cache in front), the frames the
// cache look-back produced dropped, then every conformer block on the chunk
// with its layer's caches in front. The cached frames of the attention (as
// normalised inputs, or as keys and values) and of the causal convolution are
// read from the cache inputs, and their updates written to cache outputs that
// the caller copies back after the computation.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"

namespace auralis {

// Per-layer cache tensors of a stream graph: the inputs are the session's
// caches; the outputs are made by the builder, one per layer.
struct StreamCacheIO {
    std::vector<ggml_tensor*> channel_in;  // [d_model, L_cache] normalised attention inputs
    std::vector<ggml_tensor*> time_in;     // [n_cache, d_model] convolution inputs
    std::vector<ggml_tensor*> channel_out;
    std::vector<ggml_tensor*> time_out;
    std::vector<ggml_tensor*> key_in;  // [d_model, L_cache]
    std::vector<ggml_tensor*> value_in;
    std::vector<ggml_tensor*> key_out;
    std::vector<ggml_tensor*> value_out;
    std::vector<ggml_tensor*> pos_memo;  // [d_model / n_heads, memo_length, n_heads] per layer
    int32_t memo_length = -1;
    // Set by the builder: the attention reads keys and values (else the
    // channel cache); the convolution reads and writes its time cache.
    bool key_value = false;
    bool time_cache = false;
};

struct StreamEncoderGraph {
    ParakeetEncoderGraph encoder;  // mel_in "stream.mel.in", chunked_mask_in, pos_emb_in, output, graph
    int32_t frames = 0;            // encoder frames of the chunk (after the drop)
};

// One chunk of n_chunk_frames mel frames; `drop_extra` leading encoder frames
// are dropped. With `speaker_masks` (and speaker kernels) the kernels read
// "stream.spk_mask.in" and "stream.bg_mask.in" [1, T]. An unusable record
// after logging why, led by "parakeet streaming encoder: ".
StreamEncoderGraph build_fastconformer_stream_encoder(ggml_context* ctx, const ParakeetWeights& w,
                                                      const ParakeetHparams& hp, int32_t n_chunk_frames,
                                                      int32_t drop_extra, StreamCacheIO& io, int32_t attention_type,
                                                      const char* backend_name, bool speaker_masks = false);

}  // namespace auralis
