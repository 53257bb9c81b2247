/*
 * Builds the ggml graph of the encoder: mel input, subsampling, optional scaling, an extension
 * step, the conformer blocks, a second extension step. The attention layout is decided once from
 * the frame count after subsampling, and the input tensors are declared to match it before the
 * first block is wired. The EncoderGraph record travels through the helpers and collects inputs,
 * intermediate tensors and outputs. Its graph and output fields are set last, so a return on any
 * earlier failure leaves a record that usable() rejects.
 */
#include "blocks/conformer/fastconformer_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "auralis.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// A fixed capacity: the nodes of all blocks and of the extension's steps have to fit in it.
constexpr int32_t kGraphNodes = 8192;
constexpr const char* kBlock0Stages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

ConformerConvFlags conv_flags(const FastConformerConfig& config, const char* backend_name) {
    return conformer_conv_flags(backend_name, config.att_context_style == AttContextStyle::kChunkedLimited,
                                config.length_masking == LengthMasking::kKestrel, false);
}

// The chunk size of limited attention over a window of w frames.
int32_t limited_chunk(int32_t window) {
    // Picks the smallest power of two from 32 up whose eightfold covers the window, with 16 for
    // windows up to 128 and a cap of 256. A window of 257 gets 64, because 8 * 32 = 256 falls one
    // short.
    if (window <= 128) return 16;
    for (int32_t p = 32; p <= 256; p *= 2) {
        if (8 * p >= window) return p;
    }
    return 256;
}

// The block tap that names block 0's stages and keeps them.
void name_block0_stage(void* user_data, const char* stage, ggml_tensor* tensor) {
    auto* g = static_cast<EncoderGraph*>(user_data);
    for (size_t i = 0; i < 5; ++i) {
        // The position in kBlock0Stages is also the slot in block0_stages, so the two must keep
        // the same order; a stage name that is not listed is ignored.
        if (std::strcmp(stage, kBlock0Stages[i]) != 0) continue;
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.0.%s", stage);
        g->block0_stages[i] = name_tensor(tensor, name);
        dump_mark_output(tensor);
    }
}

// The short names the dumps give a block's stages, in kBlock0Stages order.
constexpr const char* kStageDumpNames[4] = {"ff1", "attn", "conv", "ff2"};

// The user data of keep_subblock_stage: the block index is needed to build the tensor's name,
// which block 0's tap has fixed.
struct SubBlockTap {
    EncoderGraph* g;
    int32_t block;
};

// The block tap that keeps a later block's stages as debug pairs.
void keep_subblock_stage(void* user_data, const char* stage, ggml_tensor* tensor) {
    auto* tap = static_cast<SubBlockTap*>(user_data);
    // Stops before "out", the fifth stage: conformer_blocks names a later block's output itself.
    for (size_t i = 0; i < 4; ++i) {
        if (std::strcmp(stage, kBlock0Stages[i]) != 0) continue;
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.%d.%s", tap->block, kStageDumpNames[i]);
        tap->g->debug_pairs.emplace_back(name, name_tensor(tensor, name));
        dump_mark_output(tensor);
    }
}

// Runs before any tensor is created, so a refused call adds nothing to the context.
bool arguments_ok(ggml_context* ctx, const FastConformerConfig& config, int32_t n_frames) {
    if (ctx == nullptr || n_frames < 1) {
        engine_log(kLogError, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", config.arch, static_cast<void*>(ctx),
                   n_frames);
        return false;
    }
    if (config.subsampling_factor != 8) {
        engine_log(kLogError, "%s encoder: unsupported subsampling_factor=%d (only 8 implemented)", config.arch,
                   config.subsampling_factor);
        return false;
    }
    if (config.num_mels < 1 || config.num_mels % 8 != 0) {
        engine_log(kLogError, "%s encoder: n_mels=%d not divisible by subsampling_factor=%d", config.arch,
                   config.num_mels, config.subsampling_factor);
        return false;
    }
    return true;
}

// The settings every block of the graph shares.
ConformerBlockContext block_context(const FastConformerConfig& config, const EncoderGraph& g,
                                    const ConformerConvFlags& flags, int32_t attention_type, bool windowed) {
    ConformerBlockContext c = layer_settings(config, flags, attention_type);
    // -1 on both sides means unlimited, so a window that already covers the clip is not applied as
    // a limit.
    c.att_left = g.full_context ? -1 : config.att_context_left;
    c.att_right = g.full_context ? -1 : config.att_context_right;
    // The chunked mode also covers the square mask, where the chunk sizes are 0. The streaming
    // style counts as masked only when run over a window; on a whole clip it uses the plain left
    // and right context.
    const bool masked = config.att_context_style == AttContextStyle::kChunkedLimited ||
                        (windowed && config.att_context_style == AttContextStyle::kChunkedLimitedWithRc);
    c.att_mode = masked ? AttentionMode::kChunked : AttentionMode::kLimitedContext;
    c.chunk_size = g.chunk_size;
    c.chunk_left = g.chunk_left;
    c.chunk_window = g.chunk_window;
    c.chunked_mask = g.chunked_mask_in;
    c.pad_mask = g.attn_pad_mask;
    c.conv_pad_mask = g.conv_pad_mask;
    return c;
}

// Declares the position table and the masks of T frames, then runs the
// blocks on x. Null when a block refuses.
ggml_tensor* conformer_blocks(ggml_context* ctx, ggml_tensor* x, const FastConformerWeights& w,
                              const FastConformerConfig& config, const ConformerConvFlags& flags,
                              int32_t attention_type, int64_t b, bool with_padding, const EncoderWindow* window,
                              EncoderGraph& g) {
    // Frames after subsampling, not mel frames; every mask and table below is sized from this.
    const int64_t t = x->ne[1];
    const AttentionGeometry geo = attention_geometry(config, t, window != nullptr);
    g.chunk_size = geo.chunk_size;
    g.chunk_left = geo.chunk_left;
    g.chunk_window = geo.chunk_window;
    g.full_context = geo.full_context;
    g.pos_emb_in = named_input(ctx, "pos_emb.in", config.d_model, geo.table_length, 1, 1);
    if (geo.chunking) {
        // Rounds up so that a partial last chunk still gets a mask block: 100 frames in chunks of
        // 16 make 7 blocks per clip, stacked over the b clips in the last dimension.
        const int64_t chunks = (t + g.chunk_size - 1) / g.chunk_size;
        g.chunked_mask_in = named_input(ctx, "attn.chunked_mask.in", g.chunk_window, g.chunk_size, 1, chunks * b);
    } else if (geo.square_mask) {
        g.chunked_mask_in = named_input(ctx, "attn.chunked_mask.in", t, t, 1, 1);
    }
    // A window filled completely by its audio needs no mask, and a negative valid_frames turns the
    // mask off.
    if (window != nullptr && window->valid_frames >= 0 && window->valid_frames < t) {
        g.conv_pad_mask = named_input(ctx, "conv.pad_mask.in", t, 1, 1, 1);
    }
    // Comes after the window's mask, so when both apply the batch mask is the one kept in
    // conv_pad_mask. With chunking no separate attention mask is declared, since the chunked mask
    // has a block for each clip and is filled with that clip's valid length.
    if (with_padding) {
        if (!geo.chunking) g.attn_pad_mask = named_input(ctx, "attn.pad_mask.in", t, 1, 1, b);
        g.conv_pad_mask = named_input(ctx, "conv.pad_mask.batch.in", t, 1, b, 1);
    }
    // Copies the mask pointers and chunk sizes out of g, so it has to follow all the declarations
    // above.
    const ConformerBlockContext c = block_context(config, g, flags, attention_type, window != nullptr);
    const int32_t count = static_cast<int32_t>(w.blocks.size());
    TensorTap tap{name_block0_stage, &g};
    for (int32_t i = 0; i < count; ++i) {
        // The tap points at these locals, which live for one iteration, so it may not be used
        // after the block is built.
        SubBlockTap subblock{&g, i};
        TensorTap later{keep_subblock_stage, &subblock};
        // With 24 blocks this taps 12 and 23. Block 0 has its own tap, and other blocks run
        // without one.
        const bool dumped_later = dump_enabled() && i > 0 && (i == count / 2 || i == count - 1);
        const TensorTap* block_tap = i == 0 ? &tap : dumped_later ? &later : nullptr;
        x = conformer_block(ctx, x, g.pos_emb_in, w.blocks[size_t(i)], c, block_tap);
        if (x == nullptr) return nullptr;
        // Block 0's output gets its name from its tap, through the "out" stage.
        if (i > 0) {
            char name[64];
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            name_tensor(x, name);
        }
        g.block_outputs.push_back(x);
    }
    // With a single block the middle and last indices stay -1 and their tensors null, so readers
    // have to check for that.
    if (count > 1) {
        g.mid_block = count / 2;
        g.last_block = count - 1;
        g.mid_block_out = g.block_outputs[size_t(g.mid_block)];
        g.last_block_out = g.block_outputs[size_t(g.last_block)];
        dump_mark_output(g.mid_block_out);
        dump_mark_output(g.last_block_out);
    }
    return x;
}

}  // namespace

ConformerBlockContext layer_settings(const FastConformerConfig& config, const ConformerConvFlags& flags,
                                     int32_t attention_type) {
    ConformerBlockContext c;
    c.d_model = config.d_model;
    c.n_heads = config.n_heads;
    c.conv_kernel = config.conv_kernel;
    c.kv_type = attention_type;
    // Starting values only; flash_attn_choice receives both by pointer, and of the two only
    // use_flash goes into the settings.
    bool use_flash = true, forced = true;
    flash_attn_choice(&use_flash, &forced);
    c.flash = use_flash ? 1 : 0;
    c.flags = flags;
    c.conv_left = config.conv_context_left;
    c.conv_right = config.conv_context_right;
    c.conv_norm = config.conv_norm_type;
    return c;
}

// Tests the cases in order, and the first match decides the layout. A negative context on either
// side outside the chunked styles matches none of them, which leaves unlimited attention with a
// full-length table.
AttentionGeometry attention_geometry(const FastConformerConfig& config, int64_t t, bool windowed) {
    const int32_t l = config.att_context_left, r = config.att_context_right;
    AttentionGeometry g;
    if (windowed && config.att_context_style == AttContextStyle::kChunkedLimitedWithRc) {
        g.square_mask = true;  // the window's own chunk mask
    } else if (config.att_context_style == AttContextStyle::kChunkedLimited) {
        if (l >= 0 && r >= 0) {
            // The left context is cut to whole chunks. With l = 70 and r = 5 a chunk is 6 frames,
            // chunk_left is 70 - 4 = 66 and the window is 72.
            g.chunk_size = r + 1;
            g.chunk_left = l - l % g.chunk_size;
            g.chunk_window = g.chunk_left + g.chunk_size;
        }
        // Chunking starts only on clips longer than twelve windows, 864 frames for a window of 72;
        // shorter ones use one square mask. The cast keeps the product in 64 bits.
        g.chunking = g.chunk_size > 0 && t > 12 * int64_t(g.chunk_window);
        g.square_mask = !g.chunking;
    } else if (l >= 0 && r >= 0 && std::min(l, r) >= t - 1) {
        g.full_context = true;
    } else if (l >= 0 && r >= 0) {
        // For l = r = 128 the span is 257, so the chunk is 64 and the key window 128 + 128 + 64 =
        // 320; chunking needs more than 320 frames. A right context larger than the left is not
        // chunked and falls to the banded form.
        if (r <= l) {
            g.chunk_size = limited_chunk(l + r + 1);
            g.chunk_left = l;
            g.chunk_window = l + r + g.chunk_size;
            g.chunking = t > g.chunk_window;
        }
        g.banded = !g.chunking;
    }
    // Clears sizes computed for a chunking that was then turned down, so that a chunk_size of 0
    // reliably means no chunking.
    if (!g.chunking) g.chunk_size = g.chunk_left = g.chunk_window = 0;
    // One row per relative offset that can occur: 64 + 320 - 1 = 383 in the chunked example above,
    // 257 when banded, and 2 * t - 1 when every pair of frames may meet.
    g.table_length = g.chunking ? int64_t(g.chunk_size) + g.chunk_window - 1
                     : g.banded ? int64_t(l) + r + 1
                                : 2 * t - 1;
    return g;
}

int32_t attention_element_type(int32_t kv_type) {
    if (kv_type == AURALIS_KV_F32) return kKvTypeF32;
    if (kv_type == AURALIS_KV_F16) return kKvTypeF16;
    return kKvTypeAutomatic;
}

EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const FastConformerWeights& w,
                                         const FastConformerConfig& config, int32_t n_frames, int32_t attention_type,
                                         const char* backend_name, int32_t batch, bool padding_masks,
                                         const EncoderExtension* extension, const EncoderWindow* window) {
    EncoderGraph g;
    const int64_t b = std::max(batch, 1);
    // A batch is masked whatever the config says, because its shorter clips are padded; a single
    // clip only when the config masks lengths.
    const bool with_padding = padding_masks && (b > 1 || config.length_masking != LengthMasking::kNone);
    if (!arguments_ok(ctx, config, n_frames)) return g;

    ggml_tensor* mel = named_input(ctx, "mel.in", n_frames, config.num_mels, 1, b);
    if (mel == nullptr) {
        engine_log(kLogError, "%s encoder: failed to allocate mel_in tensor", config.arch);
        return g;
    }
    g.mel_in = mel;
    dump_mark_output(mel);
    // One set of switches serves both the subsampling and the blocks, so an extension's override
    // reaches both.
    const ConformerConvFlags flags = extension != nullptr && extension->conv_flags != nullptr
                                         ? *extension->conv_flags
                                         : conv_flags(config, backend_name);
    ggml_tensor* x = pre_encode(ctx, w.pre_encode, mel, flags, "enc.pre_encode", config.arch,
                                with_padding ? &g.pre_encode_masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = x;
    dump_mark_output(x);
    if (config.xscaling) {
        x = name_tensor(ggml_scale(ctx, x, std::sqrt(float(config.d_model))), "enc.pre_encode.xscaled");
    }
    if (extension != nullptr && extension->before_blocks != nullptr) {
        x = extension->before_blocks(extension->user, ctx, x);
        if (x == nullptr) return g;
    }
    // Without blocks the subsampled frames become enc.final directly, and no position table or
    // attention mask is declared.
    if (!w.blocks.empty()) {
        x = conformer_blocks(ctx, x, w, config, flags, attention_type, b, with_padding, window, g);
        if (x == nullptr) return g;
    }
    g.enc_final = name_tensor(x, "enc.final");
    dump_mark_output(g.enc_final);
    // Marked as an output so that the graph allocator does not reuse its memory for later nodes
    // before the caller reads it.
    ggml_set_output(g.enc_final);
    ggml_tensor* output = g.enc_final;
    if (extension != nullptr && extension->after_blocks != nullptr) {
        output = extension->after_blocks(extension->user, ctx, g.enc_final);
        if (output == nullptr) return g;
        ggml_set_output(output);
    }
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "%s encoder: ggml_new_graph_custom failed", config.arch);
        return g;
    }
    ggml_build_forward_expand(g.graph, output);
    // Adds enc.final even if the extension's result does not depend on it; nodes already in the
    // graph are not added twice.
    if (output != g.enc_final) ggml_build_forward_expand(g.graph, g.enc_final);
    g.output = output;
    return g;
}

}  // namespace auralis
