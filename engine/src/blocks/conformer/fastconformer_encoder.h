// The whole-clip FastConformer encoder graph: the convolutional subsampling
// by 8, the optional scaling, the conformer blocks with relative-position
// attention in the form the attention context asks for, and the output. The
// builder only declares inputs and wires the graph; the caller fills the
// inputs (mel features, position table, masks; see encoder_inputs.h) by
// their fixed names, computes and reads the output.
//
// An architecture may add a step of its own before the first block and after
// the last (EncoderExtension); everything else is the same for every
// architecture that builds this encoder.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/fastconformer_weights.h"
#include "blocks/conformer/pre_encode.h"

namespace auralis {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;           // "mel.in" [n_frames, n_mels, 1, B]
    ggml_tensor* pos_emb_in = nullptr;       // "pos_emb.in" [d_model, table rows]
    ggml_tensor* chunked_mask_in = nullptr;  // "attn.chunked_mask.in"
    int32_t chunk_size = 0;                  // frames per query chunk; 0 without chunking
    int32_t chunk_left = 0;                  // padding before the first key window
    int32_t chunk_window = 0;                // key frames per window
    bool full_context = false;               // the configured window covers the whole clip
    ggml_tensor* conv_pad_mask = nullptr;    // "conv.pad_mask.batch.in", or "conv.pad_mask.in" of a window
    ggml_tensor* attn_pad_mask = nullptr;    // "attn.pad_mask.in"
    PreEncodeMasks pre_encode_masks;
    ggml_tensor* output = nullptr;  // what the extension's last step made, else enc.final
    ggml_tensor* pre_encode_out = nullptr;
    std::array<ggml_tensor*, 5> block0_stages{};  // after_ff1, after_attn, after_conv, after_ff2, out
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block = -1;
    int32_t last_block = -1;
    ggml_tensor* enc_final = nullptr;  // "enc.final" [d_model, T, B]
    std::vector<ggml_tensor*> block_outputs;
    // While dumping: the stages inside the middle and the last block, named
    // "enc.block.<i>.ff1", ".attn", ".conv" and ".ff2" as block 0's dumps are.
    std::vector<std::pair<std::string, ggml_tensor*>> debug_pairs;
    ggml_cgraph* graph = nullptr;

    bool usable() const { return mel_in != nullptr && output != nullptr && graph != nullptr; }
};

// How the attention of an encoder over T frames is laid out.
struct AttentionGeometry {
    int32_t chunk_size = 0;  // 0 without chunking
    int32_t chunk_left = 0;
    int32_t chunk_window = 0;
    bool full_context = false;  // the configured window covers all frames
    bool chunking = false;      // query chunks with key windows
    bool square_mask = false;   // chunked_limited without chunking: one [T, T] mask
    bool banded = false;        // limited attention without chunking
    int64_t table_length = 0;   // rows of the relative-position table
};

// `windowed`: the encoder runs over one window of a buffered stream.
AttentionGeometry attention_geometry(const FastConformerConfig& config, int64_t t, bool windowed = false);

// The layer settings that follow from the geometry alone: widths, kernel,
// key/value cast, the flash-attention choice (AURALIS_NO_FLASH,
// AURALIS_FORCE_FLASH), the convolution switches, context and norm; the
// attention form, masks and caches are left to the caller.
ConformerBlockContext layer_settings(const FastConformerConfig& config, const ConformerConvFlags& flags,
                                     int32_t attention_type);

// The key/value cast (kKvType*) for a session kv_type: 1 F32, 2 F16, anything
// else the automatic choice.
int32_t attention_element_type(int32_t kv_type);

// Steps an architecture adds to the shared encoder. Each returns the tensor
// that goes on, or null after logging why (the graph is then unusable); a
// null step adds nothing.
struct EncoderExtension {
    // On the subsampled (and scaled) frames, before the first block.
    ggml_tensor* (*before_blocks)(void* user, ggml_context* ctx, ggml_tensor* x) = nullptr;
    // On enc.final; what it returns becomes the graph's output, and enc.final
    // stays an output of its own.
    ggml_tensor* (*after_blocks)(void* user, ggml_context* ctx, ggml_tensor* final_frames) = nullptr;
    void* user = nullptr;
    // The convolution switches of the subsampling and the blocks, when the
    // architecture chooses them itself; null: conformer_conv_flags.
    const ConformerConvFlags* conv_flags = nullptr;
};

// One window of a buffered stream (chunked_limited_with_rc models): the left
// context, chunk and right context in encoder frames, and the encoder frames
// the window's audio fills (the rest is padding).
struct EncoderWindow {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid_frames = 0;
};

// The encoder over n_frames mel frames for B clips. Padding masks are made
// when `padding_masks` is asked and (B > 1 or the config masks lengths).
// `attention_type` is a kKvType* value. An unusable record (see usable())
// after logging why, led by "<config.arch> encoder: ". With a window the
// attention of a chunked_limited_with_rc model takes a square
// "attn.chunked_mask.in" [T, T], and the convolution "conv.pad_mask.in"
// [T, 1, 1, 1] when the window's audio fills fewer than T frames.
EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const FastConformerWeights& w,
                                         const FastConformerConfig& config, int32_t n_frames, int32_t attention_type,
                                         const char* backend_name, int32_t batch, bool padding_masks,
                                         const EncoderExtension* extension = nullptr,
                                         const EncoderWindow* window = nullptr);

}  // namespace auralis
