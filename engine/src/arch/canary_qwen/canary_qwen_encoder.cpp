/*
 * Builds the encoder graph by handing the shared FastConformer builder an extension: convolution
 * choices plus a hook that appends the perception projection after the last block. The hook
 * returns the projected tensor to the builder and also leaves it in a small record, from which it
 * reaches the caller's pass. The position table filled here must match the frame count after
 * subsampling.
 */
#include "arch/canary_qwen/canary_qwen_encoder.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/graph.h"

namespace auralis::canary_qwen {

namespace {

// The blocks' convolutions by the backend's rule; the subsampling's first
// and depthwise convolutions through im2col.
ConformerConvFlags conv_flags(const char* backend_name) {
    ConformerConvFlags flags = conformer_conv_flags(backend_name, false, false, false);
    flags.direct_first_conv = 0;
    // Replaces whatever the backend rule chose for the blocks' depthwise convolution; the default
    // passed is on, with a pair of environment variables to change it.
    flags.direct_depthwise = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    flags.direct_depthwise_subsample = 0;
    return flags;
}

struct Projection {
    const Weights* weights = nullptr;
    ggml_tensor* out = nullptr;
};

ggml_tensor* project(void* user, ggml_context* ctx, ggml_tensor* frames) {
    auto& p = *static_cast<Projection*>(user);
    // The bias is optional. The reshape to two dimensions asserts that no elements are left over,
    // so it holds for a batch of one only.
    ggml_tensor* x = add_if_present(ctx, ggml_mul_mat(ctx, p.weights->proj_w, frames), p.weights->proj_b);
    p.out = name_tensor(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "perception.proj.out");
    dump_mark_output(p.out);
    return p.out;
}

}  // namespace

EncoderPass canary_qwen_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                      int32_t attention_type, const char* backend_name) {
    EncoderPass pass;
    if (ctx == nullptr || n_frames <= 0) {
        engine_log(kLogError, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_frames);
        return pass;
    }
    if (hp.encoder.subsampling_factor != 8 || hp.frontend.num_mels != 128) {
        engine_log(kLogError, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.encoder.subsampling_factor, hp.frontend.num_mels);
        return pass;
    }
    const ConformerConvFlags flags = conv_flags(backend_name);
    // Lives on the stack, which suffices because the hook runs while the graph is being built. If
    // the builder stops before calling it, out stays null and usable() reports false.
    Projection projection{&w, nullptr};
    EncoderExtension extension;
    extension.after_blocks = project;
    extension.user = &projection;
    extension.conv_flags = &flags;
    pass.encoder = build_fastconformer_encoder(ctx, w, encoder_config(hp), n_frames, attention_type, backend_name, 1,
                                               false, &extension);
    pass.projection = projection.out;
    return pass;
}

void canary_qwen_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t d, int64_t t_sub) {
    // Three encoder frames give 5 rows, for the distances 2, 1, 0, -1 and -2.
    fill_position_table(table, inv_freq, d, 2 * t_sub - 1, t_sub - 1);
}

}  // namespace auralis::canary_qwen
