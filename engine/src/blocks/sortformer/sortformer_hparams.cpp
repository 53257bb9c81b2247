/*
 * Fills the network's hyper-parameters from GGUF metadata and derives the encoder and mel
 * front-end settings from them. Reading runs through three tables in turn, network, front end and
 * streaming, and stops at the first error; the cross-field checks follow once the values are in
 * place. The two converters at the end expect a record that has passed this reading, and fix
 * several settings that the file does not get to choose.
 */
#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "blocks/sortformer/sortformer_net.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

// The rows hold pointers into h, so h must outlive the table. Row order is also the order in which
// keys are read, and so decides which problem gets reported first in a file with several.
std::vector<RangedKey> key_table(SortformerHparams& h) {
    const std::string sf = "stt.sortformer.", e = "stt.sortformer.encoder.", tf = "stt.sortformer.transformer.";
    return {
        {sf + "max_speakers", &h.max_speakers, kPositiveCount},
        {sf + "frame_hop", &h.frame_hop, kSize},
        // Layer counts have a ceiling; widths are checked by the tensors.
        {e + "n_layers", &h.n_layers, kCount},
        {e + "d_model", &h.d_model, kSize},
        {e + "n_heads", &h.n_heads, kPositiveCount},
        {e + "d_ff", &h.d_ff, kSize},
        {e + "conv_kernel", &h.conv_kernel, kSize},
        {e + "subsampling_factor", &h.subsampling_factor, kFactor},
        {e + "subsampling_channels", &h.subsampling_channels, kSize},
        {e + "feat_in", &h.feat_in, kSize},
        {e + "pos_emb_max_len", &h.pos_emb_max_len, kSize},
        {e + "conv_norm_type", &h.conv_norm_type},
        {tf + "n_layers", &h.tf_n_layers, kCount},
        {tf + "d_model", &h.tf_d_model, kSize},
        {tf + "n_heads", &h.tf_n_heads, kPositiveCount},
        {tf + "d_ff", &h.tf_d_ff, kSize},
        {tf + "activation", &h.tf_activation},
        {tf + "pre_ln", optional(&h.pre_ln, false)},
    };
}

// The values land in a local record first and are copied over after a successful read, so a
// failure here leaves the front-end fields of h as they were.
auralis_status read_frontend(const gguf_context* ctx, SortformerHparams& h) {
    using enum FrontendKey;
    const FrontendKeyRules rules = joined_rules({
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), required_key(kDither), required_key(kPreEmphasis)},
    });
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, "sortformer", rules, k); s) return s;
    copy_frontend_sizes(k, h);
    h.window = k.window;
    h.normalize = k.normalize;
    h.dither = k.dither;
    h.pre_emphasis = k.pre_emphasis;
    return AURALIS_STATUS_OK;
}

std::vector<RangedKey> stream_table(SortformerHparams& h) {
    const std::string st = "stt.sortformer.stream.";
    return {
        {st + "chunk_len", &h.chunk_len, kOptionalSize},
        {st + "spkcache_len", &h.spkcache_len, kOptionalSize},
        {st + "fifo_len", &h.fifo_len, kOptionalSize},
        {st + "spkcache_update_period", &h.spkcache_update_period, kOptionalSize},
    };
}

// Runs after the tables because the modulo checks divide by the head counts, which the reader has
// by then refused if they were not positive. A width of 192 with 8 heads passes with 24 per head;
// 190 leaves a remainder of 6 and is refused.
auralis_status check_sizes(const SortformerHparams& h) {
    if (h.tf_d_model % h.tf_n_heads != 0) {
        engine_log(kLogError, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", h.tf_d_model, h.tf_n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The graph normalises after the residual sum. Weights made for the other order would load
    // with fitting shapes and give wrong predictions, hence the refusal.
    if (h.pre_ln) {
        engine_log(kLogError, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The model reports the front end's own rate and times its frames by it.
    if (auto s = check_sample_rate_range("sortformer", h.sample_rate); s) return s;
    if (h.d_model % h.n_heads != 0) {
        engine_log(kLogError, "sortformer: d_model %d not divisible by n_heads %d", h.d_model, h.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status sortformer_hparams(const gguf_context* ctx, SortformerHparams* hparams) {
    if (ctx == nullptr || hparams == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // On failure the fields read so far stay filled in, so a caller must drop the record when the
    // status is not OK.
    if (auto s = read_ranged_keys(ctx, "sortformer", key_table(*hparams)); s) return s;
    if (auto s = read_frontend(ctx, *hparams); s) return s;
    if (auto s = read_ranged_keys(ctx, "sortformer", stream_table(*hparams)); s) return s;
    return check_sizes(*hparams);
}

void sortformer_encoder_hparams(const SortformerHparams& h, FastConformerConfig* e) {
    e->arch = kSortformerTag;
    e->n_layers = h.n_layers;
    e->d_model = h.d_model;
    e->n_heads = h.n_heads;
    e->d_ff = h.d_ff;
    e->conv_kernel = h.conv_kernel;
    e->subsampling_factor = h.subsampling_factor;
    e->subsampling_channels = h.subsampling_channels;
    e->pos_emb_max_len = h.pos_emb_max_len;
    e->use_bias = true;
    e->xscaling = true;
    // The unlimited contexts match the streaming design: the speaker cache and the FIFO stand in
    // the same sequence as the chunk, and a limited context would cut off the older rows.
    e->att_context_left = -1;
    e->att_context_right = -1;
    e->att_context_style = AttContextStyle::kRegular;
    e->conv_context_left = -1;
    e->conv_context_right = -1;
    e->conv_norm_type = ConvNorm::kBatchNorm;
    // Taken from the front-end keys and not from feat_in. The streaming entry point compares the
    // feature row count with this value.
    e->num_mels = h.num_mels;
}

MelFrontendConfig sortformer_frontend_config(const SortformerHparams& h) {
    MelFrontendConfig c;
    c.sample_rate = h.sample_rate;
    c.num_mels = h.num_mels;
    c.n_fft = h.n_fft;
    c.win_length = h.win_length;
    c.hop_length = h.hop_length;
    c.pre_emphasis = h.pre_emphasis;
    c.normalize = h.normalize;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    // Rounding up keeps a partial last hop: at a hop of 160, 16000 samples give 100 frames and
    // 16001 give 101.
    c.frame_count_ceil = true;
    return c;
}

}  // namespace auralis
