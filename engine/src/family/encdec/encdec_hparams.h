// The keys the family's architectures share in their files: the encoder
// geometry under the architecture's own prefix ("stt.cohere.encoder.") and
// the stt.frontend.* keys, their rows in an architecture's key table, their
// checks, and what the encoder and the front end are built from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/frontend/frontend_keys.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "gguf.h"
#include "runtime/metadata_values.h"
#include "runtime/model_file.h"
#include "runtime/model_readers.h"

namespace auralis {

struct EncoderKeys {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // 0 or less: no limit on the clip length
    bool use_bias = true;         // read and checked; every bias is required anyway
};

// The table rows of the encoder keys under `prefix`: "<prefix>n_layers" (in
// `layers`) ... "<prefix>pos_emb_max_len" required, "<prefix>use_bias"
// optional with `use_bias_default`.
std::vector<RangedKey> encoder_key_table(const std::string& prefix, bool use_bias_default, const ValueRange& layers,
                                         EncoderKeys& keys);
// The table rows of the stt.frontend.* keys.
std::vector<RangedKey> frontend_key_table(FrontendKeys& keys);

// The encoder width divisible by the heads.
auralis_status check_encoder_keys(const EncoderKeys& keys, const char* tag);
// The decoder width `d` divisible by the heads; `width` names the width in
// the message ("hidden", "d_model").
auralis_status check_decoder_heads(int32_t d, int32_t heads, const char* width, const char* tag);
// relu, silu or swish.
auralis_status check_activation(const std::string& activation, const char* tag);
// The sample rate rule, a window within the transform, a mel band, a log-mel
// front end of a Hann window with per-feature normalisation, a power-of-two
// transform, reflect or constant padding.
auralis_status check_frontend_keys(const FrontendKeys& keys, const char* tag);

FastConformerConfig encoder_config(const EncoderKeys& keys, int32_t num_mels, const char* tag);
MelFrontendConfig frontend_config(const FrontendKeys& keys);
// The position table's frames in milliseconds; 0 when unknown.
int64_t max_audio_ms(const EncoderKeys& encoder, const FrontendKeys& frontend);
// One encoder frame in milliseconds; 0 when unknown.
double encoder_frame_ms(const EncoderKeys& encoder, const FrontendKeys& frontend);

// The optional "frontend.mel_filterbank" and "frontend.window" tensors of
// the file replace the computed ones; a present one that cannot be read is
// refused (4). Then the front end's own checks.
auralis_status read_frontend_tensors(const ModelFile& file, const FrontendKeys& keys, const char* tag,
                                     MelFrontendConfig& config);

}  // namespace auralis
