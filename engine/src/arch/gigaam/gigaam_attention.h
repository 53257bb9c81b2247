// GigaAM's rotary self-attention: the rotary position embedding turns the
// normed input itself, before the query and key projections, and the values
// are projected from the unturned input.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/conformer/conformer_records.h"

namespace auralis::gigaam {

// The rotary embedding's frequency base.
inline constexpr float kGigaamRotaryBase = 5000.0f;

struct GigaamAttentionSettings {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    bool flash = false;               // fused attention, taken only without a mask
    ggml_tensor* pad_mask = nullptr;  // additive [T, 1, 1, B]: 0 for valid keys, -1e30 for padding
};

// a [d_model, T, B] normed, positions I32 [T] → [d_model, T, B].
ggml_tensor* gigaam_rotary_mhsa(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions,
                                const ConformerLayerWeights& w, const GigaamAttentionSettings& settings);

}  // namespace auralis::gigaam
