// Binding the tensors around the decoder layers that the architectures of
// the encoder-decoder family name alike or in pairs: the embedding, a
// linear map's weight and bias, a norm's weight and bias.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>

#include "family/encdec/encdec_records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

// The token embedding [H, rows] (bind_token_embedding: any row count when
// rows is 0), the position table "dec.embed.pos_enc" [H, positions] and the
// embedding norm "dec.embed.norm.{weight,bias}" [H]. False at the first
// refusal (logged).
bool bind_decoder_embedding(Binder& bind, int64_t hidden, int64_t rows, int64_t positions, EncDecWeights& w);

// "<name>.weight" [in, out] of any matrix type and "<name>.bias" [out] F32.
bool bind_linear_pair(Binder& bind, const std::string& name, int64_t in, int64_t out, ggml_tensor*& weight,
                      ggml_tensor*& bias);

// "<name>.weight" and "<name>.bias" [width], F32.
bool bind_norm_pair(Binder& bind, const std::string& name, int64_t width, ggml_tensor*& weight, ggml_tensor*& bias);

}  // namespace auralis
