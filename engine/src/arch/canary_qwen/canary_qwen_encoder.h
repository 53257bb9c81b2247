// The encoder graph of one clip: the shared FastConformer encoder over the
// log-mel frames (subsampling by 8, the conformer blocks with
// relative-position attention over all frames), then the perception
// projection "perception.proj.out" [hidden, T'] into the decoder's
// embedding width. The builder only builds; the run allocates, uploads
// "mel.in" and "pos_emb.in" (canary_qwen_rel_pos_table), computes and
// reads the projection back.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "arch/canary_qwen/canary_qwen_weights.h"
#include "blocks/conformer/fastconformer_encoder.h"

namespace auralis::canary_qwen {

struct EncoderPass {
    EncoderGraph encoder;               // mel_in, pos_emb_in, the dump taps, enc_final and the graph
    ggml_tensor* projection = nullptr;  // "perception.proj.out" [hidden, T']

    bool usable() const { return encoder.usable() && projection != nullptr; }
};

// The graph over n_frames mel frames with the key/value cast
// `attention_type` (kKvType*). Unusable after one line when the frames or
// the geometry do not fit.
EncoderPass canary_qwen_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                      int32_t attention_type, const char* backend_name);

// The relative-position table of t_sub encoder frames: 2 t_sub - 1 rows of
// d values, row i for the distance t_sub - 1 - i, sines at even and cosines
// at odd columns. `inv_freq` is the caller's scratch.
void canary_qwen_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t d, int64_t t_sub);

}  // namespace auralis::canary_qwen
