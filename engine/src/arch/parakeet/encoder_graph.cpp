/*
 * Builds the ggml graph that turns a batch of mel frames into encoder output: subsampling,
 * optional scaling and speaker kernels, the conformer blocks, then an optional prompt projection.
 * The attention layout is chosen first from the context sizes and the subsampled length, and that
 * choice fixes the shapes of the position table and masks. Those tensors are only declared here as
 * named inputs, so the caller has to fill them with data of matching layout before computing. The
 * returned struct collects the inputs, intermediate taps and output as they are made.
 */
#include "arch/parakeet/encoder_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// Node capacity of the graph. ggml asserts when a graph outgrows it, so extra operations per block
// must still fit for the deepest model.
constexpr int32_t kGraphNodes = 8192;
constexpr const char* kBlock0Stages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

ggml_tensor* named_input(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_input(t);
    return name_tensor(t, name);
}

ConformerConvFlags conv_flags(const ParakeetHparams& hp, const char* backend_name) {
    return conformer_conv_flags(backend_name, hp.att_context_style == kAttChunkedLimited,
                                hp.length_masking && !hp.transformers_masking, false);
}

// The chunk size of limited attention over a window of w frames.
int32_t limited_chunk(int32_t window) {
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
        if (std::strcmp(stage, kBlock0Stages[i]) != 0) continue;
        char name[64];
        std::snprintf(name, sizeof(name), "enc.block.0.%s", stage);
        g->block0_stages[i] = name_tensor(tensor, name);
        dump_mark_output(tensor);
    }
}

// A residual two-layer step, x + w3 * relu(w0 * x + b0) + b3, so w3 must map back to the width of
// x.
ggml_tensor* speaker_kernel_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3,
                                 ggml_tensor* b3) {
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w0, x), b0));
    return ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, w3, h), b3));
}

// The speaker kernels without speaker masks: the foreground kernel on x, the
// background kernel on an all-zero input.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w) {
    for (const SpeakerKernelWeights& k : w.speaker_kernels) {
        if (k.layer != 0) continue;
        x = speaker_kernel_step(ctx, x, k.w0, k.b0, k.w3, k.b3);
        if (k.has_background) {
            // On a zero input the first layer reduces to its bias, so bg_w0 is not needed. The
            // result is one vector, which ggml_add broadcasts over all frames and clips.
            ggml_tensor* g = ggml_relu(ctx, k.bg_b0);
            x = ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, k.bg_w3, g), k.bg_b3));
        }
    }
    return x;
}

ggml_tensor* add_prompt(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ggml_tensor* x,
                        EncoderGraph& g) {
    // Keeps the unprompted encoder output readable after the run; without the flag the allocator
    // could reuse its memory for later nodes.
    ggml_set_output(x);
    g.prompt_one_hot = named_input(ctx, "prompt.one_hot.in", hp.num_prompts, x->ne[1], x->ne[2], 1);
    if (g.prompt_one_hot == nullptr) {
        engine_log(kLogError, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
        return nullptr;
    }
    // Joined along the feature axis, so prompt_w0 takes the encoder width plus num_prompts, and
    // the one-hot needs a row for every frame of every clip.
    ggml_tensor* y = ggml_concat(ctx, x, g.prompt_one_hot, 0);
    y = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.prompt_w0, y), w.prompt_b0));
    y = ggml_add(ctx, mul_mat_f32(ctx, w.prompt_w2, y), w.prompt_b2);
    g.enc_prompted = name_tensor(y, "enc.prompted");
    dump_mark_output(y);
    return y;
}

bool arguments_ok(ggml_context* ctx, const ParakeetHparams& hp, int32_t n_frames) {
    if (ctx == nullptr || n_frames < 1) {
        engine_log(kLogError, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_frames);
        return false;
    }
    if (hp.subsampling_factor != 8) {
        engine_log(kLogError, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return false;
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        engine_log(kLogError, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                   hp.subsampling_factor);
        return false;
    }
    return true;
}

}  // namespace

// Chooses between chunked, banded, square-mask and unrestricted attention for t encoder frames; t
// must be the length after subsampling.
AttentionGeometry attention_geometry(const ParakeetHparams& hp, int64_t t) {
    const int32_t l = hp.att_context_left, r = hp.att_context_right;
    AttentionGeometry g;
    if (hp.att_context_style == kAttChunkedLimited) {
        if (l >= 0 && r >= 0) {
            g.chunk_size = r + 1;
            // The left context is rounded down to whole chunks. For l = 70, r = 3 the chunk is 4,
            // the left part 68 and the window 72, so chunking starts above 12 * 72 = 864 frames;
            // shorter clips use one t by t mask.
            g.chunk_left = l - l % g.chunk_size;
            g.chunk_window = g.chunk_left + g.chunk_size;
        }
        g.chunking = g.chunk_size > 0 && t > 12 * int64_t(g.chunk_window);
        g.square_mask = !g.chunking;
    } else if (l >= 0 && r >= 0 && std::min(l, r) >= t - 1) {
        g.full_context = true;
    } else if (l >= 0 && r >= 0) {
        if (r <= l) {
            // For l = r = 128 the chunk is 64 and the window 256 + 64 = 320, so clips over 320
            // frames are chunked and shorter ones banded. A right context larger than the left is
            // always banded.
            g.chunk_size = limited_chunk(l + r + 1);
            g.chunk_left = l;
            g.chunk_window = l + r + g.chunk_size;
            g.chunking = t > g.chunk_window;
        }
        g.banded = !g.chunking;
    }
    // Zero sizes tell the builder and the blocks that attention is not chunked.
    if (!g.chunking) g.chunk_size = g.chunk_left = g.chunk_window = 0;
    // One row per relative position in reach: 64 + 320 - 1 = 383 for the chunked example above,
    // 257 for its banded form, and 2t - 1 when any two frames may meet.
    g.table_length = g.chunking ? int64_t(g.chunk_size) + g.chunk_window - 1
                     : g.banded ? int64_t(l) + r + 1
                                : 2 * t - 1;
    return g;
}

int32_t attention_element_type(int32_t kv_type) {
    if (kv_type == AURALIS_KV_F32) return kKvTypeNone;
    if (kv_type == AURALIS_KV_F16) return kKvTypeF16;
    return kKvTypeAutomatic;
}

EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                         int32_t n_frames, int32_t attention_type, const char* backend_name,
                                         int32_t batch, bool padding_masks) {
    EncoderGraph g;
    const int64_t b = std::max(batch, 1);
    // A single clip gets padding masks only when the model uses length masking.
    const bool with_padding = padding_masks && (b > 1 || hp.length_masking);
    if (!arguments_ok(ctx, hp, n_frames)) return g;

    ggml_tensor* mel = named_input(ctx, "mel.in", n_frames, hp.num_mels, 1, b);
    if (mel == nullptr) {
        engine_log(kLogError, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    g.mel_in = mel;
    dump_mark_output(mel);
    const ConformerConvFlags flags = conv_flags(hp, backend_name);
    ggml_tensor* x = pre_encode(ctx, w.pre_encode, mel, flags, "enc.pre_encode", "parakeet",
                                with_padding ? &g.pre_encode_masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = x;
    dump_mark_output(x);
    if (hp.xscaling) x = name_tensor(ggml_scale(ctx, x, std::sqrt(float(hp.d_model))), "enc.pre_encode.xscaled");
    if (hp.has_speaker_kernels) x = name_tensor(inject_speaker_kernels(ctx, x, w), "enc.pre_encode.spk_injected");

    // Read after subsampling, because the masks and position table are sized in encoder frames
    // rather than mel frames.
    const int64_t t = x->ne[1];
    if (!w.blocks.empty()) {
        const AttentionGeometry geo = attention_geometry(hp, t);
        g.chunk_size = geo.chunk_size;
        g.chunk_left = geo.chunk_left;
        g.chunk_window = geo.chunk_window;
        g.full_context = geo.full_context;
        g.pos_emb_in = named_input(ctx, "pos_emb.in", hp.d_model, geo.table_length, 1, 1);
        if (geo.chunking) {
            // Rounded up so a partial last chunk gets its own mask: 865 frames in chunks of 4 make
            // 217. Each clip has its own slices, whereas the square mask is shared by the batch.
            const int64_t chunks = (t + g.chunk_size - 1) / g.chunk_size;
            g.chunked_mask_in = named_input(ctx, "attn.chunked_mask.in", g.chunk_window, g.chunk_size, 1, chunks * b);
        } else if (geo.square_mask) {
            g.chunked_mask_in = named_input(ctx, "attn.chunked_mask.in", t, t, 1, 1);
        }
        if (with_padding) {
            // The batch axis differs between the two masks: the fourth dimension here, the third
            // for the convolution.
            if (!geo.chunking) g.attn_pad_mask = named_input(ctx, "attn.pad_mask.in", t, 1, 1, b);
            g.conv_pad_mask = named_input(ctx, "conv.pad_mask.batch.in", t, 1, b, 1);
        }

        ConformerBlockContext c;
        c.d_model = hp.d_model;
        c.n_heads = hp.n_heads;
        c.conv_kernel = hp.conv_kernel;
        c.kv_type = attention_type;
        bool flash = true, forced = true;
        flash_attn_choice(&flash, &forced);
        c.flash = flash ? 1 : 0;
        c.flags = flags;
        // -1 lifts the limit on both sides, which changes nothing in reach since the contexts
        // already span the clip.
        c.att_left = g.full_context ? -1 : hp.att_context_left;
        c.att_right = g.full_context ? -1 : hp.att_context_right;
        c.att_mode = hp.att_context_style == kAttChunkedLimited ? 1 : 0;
        c.win_chunk = g.chunk_size;
        c.win_left_pad = g.chunk_left;
        c.win_len = g.chunk_window;
        c.chunked_mask = g.chunked_mask_in;
        c.pad_mask = g.attn_pad_mask;
        c.conv_left = hp.conv_context_left;
        c.conv_right = hp.conv_context_right;
        c.conv_pad_mask = g.conv_pad_mask;
        c.conv_norm = hp.conv_norm_type == kConvLayerNorm ? 1 : 0;

        const int32_t count = static_cast<int32_t>(w.blocks.size());
        // The tap goes to block 0 alone and names its stages, including its output; the loop names
        // the outputs of later blocks.
        TensorTap tap{name_block0_stage, &g};
        for (int32_t i = 0; i < count && x != nullptr; ++i) {
            x = conformer_block(ctx, x, g.pos_emb_in, w.blocks[size_t(i)], c, i == 0 ? &tap : nullptr);
            if (x == nullptr) break;
            if (i > 0) {
                char name[64];
                std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
                name_tensor(x, name);
            }
            g.block_outputs.push_back(x);
        }
        if (x == nullptr) return g;
        if (count > 1) {
            // With 24 blocks these are 12 and 23; with two blocks both are 1.
            g.mid_block = count / 2;
            g.last_block = count - 1;
            g.mid_block_out = g.block_outputs[size_t(g.mid_block)];
            g.last_block_out = g.block_outputs[size_t(g.last_block)];
            dump_mark_output(g.mid_block_out);
            dump_mark_output(g.last_block_out);
        }
    }
    g.enc_final = name_tensor(x, "enc.final");
    dump_mark_output(g.enc_final);
    ggml_tensor* final_out = g.enc_final;
    if (hp.has_prompt) {
        final_out = add_prompt(ctx, w, hp, g.enc_final, g);
        if (final_out == nullptr) return g;
    }
    ggml_set_output(final_out);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "parakeet encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, final_out);
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.enc_final);
    // Assigned after the last failure return, so a graph abandoned on an error never gets its
    // output set.
    g.output = final_out;
    return g;
}

}  // namespace auralis
