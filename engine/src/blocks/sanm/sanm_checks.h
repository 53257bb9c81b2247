// The checks the SAN-M builders run before they add a node: ggml ends the
// process on a shape it cannot take, a model file that does not fit must
// not. Each logs one error line naming the builder `who` and returns false
// at the first mismatch.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/sanm/sanm_records.h"

namespace auralis {

// x is an F32 activation [width, T, B] with T >= 1; `width` 0 takes any.
bool sanm_input_fits(const char* who, const ggml_tensor* x, int64_t width);

// A layer norm's weight [width] and optional bias [width], both F32.
bool sanm_norm_fits(const char* who, const char* prefix, const ggml_tensor* weight, const ggml_tensor* bias,
                    int64_t width);

// The attention's settings, weights and masks against x [d_in, T, B].
bool sanm_attention_fits(const char* who, const ggml_tensor* x, const SanmBlockWeights& weights,
                         const SanmBlockContext& context);

// The feed-forward's weights against an input of `width` features.
bool sanm_ffn_fits(const char* who, const SanmBlockWeights& weights, int64_t width);

}  // namespace auralis
