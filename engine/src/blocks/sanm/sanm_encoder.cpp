/*
 * Binds the encoder's weights to model tensors, builds its ggml graph and dumps the named stages
 * once that graph has been computed. Binding comes first, because the graph walks the block lists
 * that binding sized. While the graph is built, chosen stage outputs are named and kept in
 * SanmEncoderTaps, and the dump later reads the same record. The tensor names written here
 * therefore have to agree between the building and the dumping half.
 */
#include "blocks/sanm/sanm_encoder.h"

#include <cstdio>

#include "base/dump.h"
#include "blocks/graph.h"
#include "blocks/sanm/sanm_block.h"

namespace auralis {

namespace {

// Only the attention norm and the input side of qkv follow `width`; from the attention's output
// onward the block runs at d_model. With width 560 and d_model 512, qkv is wanted as [560, 1536]
// and the feed-forward norm as [512]. The && chain stops at the first tensor refused.
bool bind_block(Binder& bind, const std::string& prefix, int64_t width, const SanmEncoderShape& shape,
                SanmBlockWeights& b) {
    const int64_t d = shape.d_model, ff = shape.d_ff;
    auto name = [&](const char* suffix) { return prefix + suffix; };
    return bind(b.norm_attn_weight, name(".norm_attn.weight").c_str(), kVectorTypes, {width}) &&
           bind(b.norm_attn_bias, name(".norm_attn.bias").c_str(), kVectorTypes, {width}) &&
           bind(b.qkv_weight, name(".attn.qkv.weight").c_str(), kMatrixTypes, {width, 3 * d}) &&
           bind(b.qkv_bias, name(".attn.qkv.bias").c_str(), kVectorTypes, {3 * d}) &&
           bind(b.out_weight, name(".attn.out.weight").c_str(), kMatrixTypes, {d, d}) &&
           bind(b.out_bias, name(".attn.out.bias").c_str(), kVectorTypes, {d}) &&
           bind(b.fsmn_weight, name(".attn.fsmn.weight").c_str(), kKernelTypes, {shape.kernel_size, 1, d}) &&
           bind(b.norm_ffn_weight, name(".norm_ffn.weight").c_str(), kVectorTypes, {d}) &&
           bind(b.norm_ffn_bias, name(".norm_ffn.bias").c_str(), kVectorTypes, {d}) &&
           bind(b.fc1_weight, name(".ffn.fc1.weight").c_str(), kMatrixTypes, {d, ff}) &&
           bind(b.fc1_bias, name(".ffn.fc1.bias").c_str(), kVectorTypes, {ff}) &&
           bind(b.fc2_weight, name(".ffn.fc2.weight").c_str(), kMatrixTypes, {ff, d}) &&
           bind(b.fc2_bias, name(".ffn.fc2.bias").c_str(), kVectorTypes, {d});
}

// `prefix` ends in a dot here, so index 3 gives "enc.encoders.3", to which bind_block adds
// suffixes that begin with their own dot.
bool bind_stack(Binder& bind, const std::string& key, const char* prefix, int32_t count, const SanmEncoderShape& shape,
                std::vector<SanmBlockWeights>& blocks) {
    // Must come before the assign below, which would otherwise allocate whatever count the file
    // claims.
    if (!bind.layers_present(key.c_str(), count, prefix, ".attn.qkv.weight", "encoder")) return false;
    blocks.assign(size_t(count), SanmBlockWeights{});
    for (int32_t i = 0; i < count; ++i) {
        if (!bind_block(bind, prefix + std::to_string(i), shape.d_model, shape, blocks[size_t(i)])) return false;
    }
    return true;
}

// Hands its argument back so that a stage can be named in the same expression that builds it.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// Chains the blocks, each one's output feeding the next. An empty list returns x unchanged and
// leaves the taps at their defaults, and a refused block ends the chain with null.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmBlockWeights>& blocks,
                       const SanmBlockContext& context, const char* prefix, SanmStackTaps& taps) {
    const int32_t count = int32_t(blocks.size());
    for (int32_t i = 0; i < count && x != nullptr; ++i) {
        x = sanm_block(ctx, x, blocks[size_t(i)], context);
        // Leaves before the naming below, which needs a tensor.
        if (x == nullptr) break;
        char name[64];
        std::snprintf(name, sizeof(name), "%s.%d.out", prefix, i);
        // The order of the tests keeps a block from being tapped twice. With 49 blocks the taps
        // are 0, 24 and 48; with two, block 1 equals count / 2 and becomes mid, so last stays
        // null; with one, only first is set.
        if (i == 0) {
            taps.first = named(x, name);
        } else if (i == count / 2) {
            taps.mid = named(x, name);
            taps.mid_index = i;
        } else if (i == count - 1) {
            taps.last = named(x, name);
            taps.last_index = i;
        }
    }
    return x;
}

// A tap stays null when its list is too short to have that stage.
void dump_if_built(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) dump_tensor(name, t, stage);
}

// Rebuilds the name run_stack gave the tensor, from the index stored beside the tap. The null test
// comes first, so the default index -1 is not formatted into a name.
void dump_numbered(const char* prefix, int32_t index, const ggml_tensor* t, const char* stage) {
    if (t == nullptr) return;
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%d.out", prefix, index);
    dump_tensor(name, t, stage);
}

}  // namespace

bool bind_sanm_encoder(Binder& bind, const std::string& key_prefix, const SanmEncoderShape& shape,
                       SanmEncoderWeights& w) {
    const int64_t d = shape.d_model;
    // The first block is the one bound at d_input. It is included in n_blocks, so the following
    // list gets one less: n_blocks 50 means enc.encoders.0 to enc.encoders.48.
    return bind_block(bind, "enc.encoders0.0", shape.d_input, shape, w.first_block) &&
           bind_stack(bind, key_prefix + "n_blocks", "enc.encoders.", shape.n_blocks - 1, shape, w.blocks) &&
           bind(w.after_norm_weight, "enc.after_norm.weight", kVectorTypes, {d}) &&
           bind(w.after_norm_bias, "enc.after_norm.bias", kVectorTypes, {d}) &&
           bind_stack(bind, key_prefix + "tp_blocks", "enc.tp_encoders.", shape.tp_blocks, shape, w.tp_blocks) &&
           bind(w.tp_norm_weight, "enc.tp_norm.weight", kVectorTypes, {d}) &&
           bind(w.tp_norm_bias, "enc.tp_norm.bias", kVectorTypes, {d});
}

// On a null return the taps reached so far stay set and the later ones keep the values they came
// with, so pass a fresh record.
ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* embedded, const SanmEncoderWeights& w,
                                const SanmBlockContext& context, SanmEncoderTaps& taps) {
    taps.embed_out = named(embedded, "enc.embed.out");
    ggml_tensor* x = sanm_block_first(ctx, embedded, w.first_block, context);
    if (x == nullptr) return nullptr;
    taps.first_block_out = named(x, "enc.encoders0.0.out");
    x = run_stack(ctx, x, w.blocks, context, "enc.encoders", taps.blocks);
    if (x == nullptr) return nullptr;
    taps.after_norm_out = named(sanm_layer_norm(ctx, x, w.after_norm_weight, w.after_norm_bias), "enc.after_norm.out");
    // The tp blocks start from the normalised output, and with no tp blocks the final norm is
    // applied directly to it.
    x = run_stack(ctx, taps.after_norm_out, w.tp_blocks, context, "enc.tp_encoders", taps.tp_blocks);
    if (x == nullptr) return nullptr;
    taps.tp_norm_out = named(sanm_layer_norm(ctx, x, w.tp_norm_weight, w.tp_norm_bias), "enc.tp_norm.out");
    return taps.tp_norm_out;
}

// Call it after the graph has been computed, with the taps sanm_encoder_stack filled. The stage
// labels say mid and last instead of a number, so they stay the same for stacks of different
// depth.
void dump_sanm_encoder(const SanmEncoderTaps& taps) {
    if (!dump_enabled()) return;
    dump_if_built("enc.embed.out", taps.embed_out, "encoder.embed.pos_added");
    dump_if_built("enc.encoders0.0.out", taps.first_block_out, "encoder.encoders0.0");
    dump_if_built("enc.encoders.0.out", taps.blocks.first, "encoder.encoders.0");
    dump_numbered("enc.encoders", taps.blocks.mid_index, taps.blocks.mid, "encoder.encoders.mid");
    dump_numbered("enc.encoders", taps.blocks.last_index, taps.blocks.last, "encoder.encoders.last");
    dump_if_built("enc.after_norm.out", taps.after_norm_out, "encoder.after_norm");
    dump_if_built("enc.tp_encoders.0.out", taps.tp_blocks.first, "encoder.tp_encoders.0");
    dump_numbered("enc.tp_encoders", taps.tp_blocks.mid_index, taps.tp_blocks.mid, "encoder.tp_encoders.mid");
    dump_numbered("enc.tp_encoders", taps.tp_blocks.last_index, taps.tp_blocks.last, "encoder.tp_encoders.last");
    dump_if_built("enc.tp_norm.out", taps.tp_norm_out, "encoder.tp_norm");
}

}  // namespace auralis
