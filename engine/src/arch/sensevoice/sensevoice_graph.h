// The SenseVoice encoder graph: four prefix rows chosen by the request
// (language, event, emotion, text normalisation) in front of the filterbank
// frames of one clip or of a padded batch, the scaled input plus sinusoidal
// positions, the SAN-M stack, the tp stack and the CTC head's
// log-probabilities. The output has four more frames than the input.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/sensevoice/sensevoice_hparams.h"
#include "arch/sensevoice/sensevoice_weights.h"

namespace auralis {

// Frames the prefix rows add in front of every clip.
inline constexpr int32_t kSenseVoicePrefixFrames = 4;
// Prefix-table rows of the fixed event and emotion tags.
inline constexpr int32_t kSenseVoiceEventRow = 1;
inline constexpr int32_t kSenseVoiceEmotionRow = 2;

// The graph's inputs, its output and the intermediate values named for the
// dumps; every member is null until built.
struct SenseVoiceGraph {
    ggml_tensor* features = nullptr;        // "frontend.in" F32 [d_input, T, B]
    ggml_tensor* language_index = nullptr;  // "prefix.lid_idx" I32 [1]
    ggml_tensor* event_indices = nullptr;   // "prefix.event_emo_idx" I32 [2]
    ggml_tensor* textnorm_index = nullptr;  // "prefix.textnorm_idx" I32 [1]
    ggml_tensor* positions = nullptr;       // "pe.in" F32 [d_input, T + 4]
    ggml_tensor* attn_pad_mask = nullptr;   // "batch.attn_pad_mask" F32 [T + 4, 1, 1, B], masked batches only
    ggml_tensor* conv_pad_mask = nullptr;   // "batch.conv_pad_mask" F32 [1, T + 4, B], masked batches only
    ggml_tensor* log_probs = nullptr;       // "ctc.log_probs" F32 [vocab_size, T + 4, B]
    ggml_tensor* lid_emb = nullptr;
    ggml_tensor* event_emo_emb = nullptr;
    ggml_tensor* textnorm_emb = nullptr;
    ggml_tensor* with_prefix = nullptr;
    SanmEncoderTaps encoder;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;

    bool usable() const { return graph != nullptr && log_probs != nullptr && positions != nullptr; }
};

// Builds the graph for B clips of T frames (padded to T); masks only when
// `use_masks` is set and B > 1. A failure logs one line and leaves the
// record without a graph.
SenseVoiceGraph sensevoice_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHparams& hp,
                                         int32_t frames, int32_t batch, bool use_masks);

// The named intermediate values of a computed graph, written as dumps when
// dumping is on.
void sensevoice_dump_stages(const SenseVoiceGraph& g);

}  // namespace auralis
