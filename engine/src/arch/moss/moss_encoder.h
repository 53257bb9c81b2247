// The audio side of MOSS: the Whisper-style encoder over fixed-length chunks
// of the clip, and the adaptor that merges groups of encoder frames into
// decoder-width audio embeddings over the whole clip. The builders only
// build; moss_encode drives them.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"

namespace auralis::moss {

struct MossEncoderGraph {
    ggml_tensor* mel_in = nullptr;      // F32 [N, M]: "enc.mel.in", time fastest
    ggml_tensor* output = nullptr;      // [D, N / 2]: "enc.ln_post.out"
    ggml_tensor* pos_add = nullptr;     // "enc.pos_add.out"
    ggml_tensor* block0 = nullptr;      // "enc.block.0.out"
    ggml_tensor* block_last = nullptr;  // "enc.block.<n - 1>.out"
    ggml_cgraph* graph = nullptr;
};

struct MossAdaptorGraph {
    ggml_tensor* merge_in = nullptr;  // F32 [D, K]: "enc.merge.in"
    ggml_tensor* output = nullptr;    // [H, K / m]: "enc.adaptor.out"
    ggml_tensor* merged = nullptr;    // [m D, K / m]: "enc.merge.out"
    ggml_cgraph* graph = nullptr;
    int32_t n_tokens = 0;
};

// The encoder over one chunk of n_mel_frames frames (even, half at most the
// positions). A record without graph after one line.
MossEncoderGraph moss_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, int32_t n_mel_frames,
                                    bool flash);

// The adaptor over K kept encoder frames (a multiple of the merge size). A
// record without graph after one line.
MossAdaptorGraph moss_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, int32_t K);

// The audio embeddings of a clip: T_enc rows of dec_hidden values in
// `embeddings`. The timings add the front end's and the graphs' time.
auralis_status moss_encode(MossSession& session, const MossModel& model, const float* samples, int32_t n_samples,
                           bool dump, std::vector<float>& embeddings, int32_t& T_enc, int64_t& frontend_us,
                           int64_t& encode_us);

}  // namespace auralis::moss
