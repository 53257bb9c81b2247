/*
 * Fills the hyper-parameters from the file's metadata and refuses a model the rest of the
 * architecture cannot run. Encoder keys are read first through a table of typed, ranged targets,
 * then the front end keys through a rule list. Checks that relate several values run only after
 * those values are read, and the first failure ends the load. A failed call can leave the record
 * partly filled, so it is usable only after an OK status.
 */
#include "arch/granite5_ctc/granite5_ctc_hparams.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/gguf_readers.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::granite5_ctc {

namespace {

constexpr const char* kTag = kGranite5CtcLogPrefix;

// A block the encoder halves the frames after; checked against the blocks
// once they are read.
constexpr ValueRange kBlockIndex{0.0, double(kMaxMetadataCount), "a block index"};

// The entries hold pointers into hp, so hp must stay in place until the table has been read. Keys
// wrapped in optional() carry the value for a file that lacks them: an empty variant, and no
// halving blocks.
std::vector<RangedKey> key_table(Granite5CtcHparams& hp) {
    const std::string e = "stt.granite5_ctc.encoder.";
    return {
        {"stt.variant", optional(&hp.variant, "")},
        {e + "n_layers", &hp.n_layers, kCount},
        {e + "hidden", &hp.hidden, kSize},
        {e + "n_heads", &hp.n_heads, kPositiveCount},
        {e + "head_dim", &hp.head_dim, kSize},
        {e + "intermediate", &hp.intermediate, kSize},
        {e + "input_dim", &hp.input_dim, kSize},
        {e + "output_dim", &hp.output_dim, kSize},
        {e + "conv_kernel_size", &hp.conv_kernel_size, kSize},
        {e + "conv_expansion", &hp.conv_expansion, kFactor},
        {e + "context_size", &hp.context_size, kCount},
        {e + "max_pos_emb", &hp.max_pos_emb, kSize},
        {e + "self_cond_layer", &hp.self_cond_layer, kCount},
        {e + "subsample_layers", optional(&hp.subsample_layers, std::vector<int32_t>{}), kBlockIndex},
        {"stt.granite5_ctc.blank_id", &hp.blank_id, kTokenId},
    };
}

// The halving blocks in order, each one a block of the encoder.
auralis_status check_subsample_layers(Granite5CtcHparams& hp) {
    // subsamples_after uses a binary search, which gives wrong answers on an unsorted list, and
    // the file may list the blocks in any order.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t layer : hp.subsample_layers) {
        // Only the upper bound is tested here, since kBlockIndex already sets 0 as the lowest
        // value. With 12 layers the highest valid entry is 11.
        if (layer >= hp.n_layers) {
            return refuse_model_file(kTag, "subsample_layers entry %d out of range [0, %d)", layer, hp.n_layers);
        }
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_frontend(const gguf_context* ctx, Granite5CtcHparams& hp) {
    using enum FrontendKey;
    // The optional keys take the value beside them when absent, so a file without mel_norm passes
    // the later "htk" check and one without the deltas key is treated as having deltas.
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules_checked_later(kOptionalSize),
        {
            required_key(kDeltaWinLength),
            required_key(kStackFactor),
            required_key(kWindow),
            required_key(kNormalize),
            optional_key(kPadMode, "reflect"),
            optional_key(kMelNorm, "htk"),
            required_key(kDither),
            required_key(kLogmelFloorDb),
            optional_key(kDeltas, true),
        },
    });
    FrontendKeys k;
    // The keys go into a local record first, so a failed read leaves the front end fields of hp
    // untouched.
    if (auto s = read_frontend_keys(ctx, kTag, rules, k); s) return s;
    hp.fe_type = k.type;
    copy_frontend_sizes(k, hp);
    hp.delta_win_length = k.delta_win_length;
    hp.stack_factor = k.stack_factor;
    hp.window = k.window;
    hp.normalize = k.normalize;
    hp.pad_mode = k.pad_mode;
    hp.mel_norm = k.mel_norm;
    hp.dither = k.dither;
    hp.logmel_floor_db = k.logmel_floor_db;
    hp.deltas = k.deltas;
    return AURALIS_STATUS_OK;
}

// Accepts only the front end settings this architecture implements, so a file with another window
// or normalization fails at load instead of yielding features the encoder was not trained on. It
// needs input_dim from the encoder keys as well as the front end sizes.
auralis_status check_frontend(const Granite5CtcHparams& hp) {
    if (auto s = check_sample_rate(kTag, hp.sample_rate); s) return s;
    if (hp.normalize != "per_utterance") {
        return refuse_model_file(kTag, "unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                                 hp.normalize.c_str());
    }
    if (hp.window != "hann_periodic") {
        return refuse_model_file(kTag, "unsupported frontend window \"%s\" (only \"hann_periodic\")",
                                 hp.window.c_str());
    }
    if (hp.mel_norm != "htk")
        return refuse_model_file(kTag, "unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    if (hp.stack_factor != 2)
        return refuse_model_file(kTag, "unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3) {
        return refuse_model_file(
            kTag,
            "unsupported frontend delta_win_length %d (only 3; the host delta kernel is the win_length=3 special "
            "case)",
            hp.delta_win_length);
    }
    const int32_t delta_factor = hp.deltas ? 2 : 1;
    // Widened to 64 bits before multiplying, so large sizes from the file cannot overflow and
    // match by accident. For example, 80 mel bands with deltas and a stack of 2 give 80 × 2 × 2 =
    // 320, which input_dim must equal.
    const int64_t features = int64_t(hp.num_mels) * delta_factor * hp.stack_factor;
    if (features != hp.input_dim) {
        return refuse_model_file(
            kTag, "frontend produces %lld features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
            (long long)features, hp.num_mels, delta_factor, hp.stack_factor, hp.input_dim);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_encoder(const Granite5CtcHparams& hp) {
    // An odd kernel k pads (k − 1) / 2 frames on both sides and keeps the length: 15 takes 7 and
    // 7. An even one has no equal split.
    if (hp.conv_kernel_size % 2 == 0) {
        return refuse_model_file(kTag, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                                 hp.conv_kernel_size);
    }
    // The context is the divisor when frames are cut into chunks, so zero must not get through.
    if (hp.context_size <= 0) return refuse_model_file(kTag, "context_size must be positive, got %d", hp.context_size);
    // The upper bound is inclusive, unlike that of the halving blocks, because this is a number of
    // blocks already run and not an index: with 12 layers, 12 means after the last one.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
        return refuse_model_file(kTag, "self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    }
    // Two frames in one attention chunk are at most context_size − 1 apart, so this bound keeps
    // their distance below max_pos_emb.
    if (hp.context_size > hp.max_pos_emb) {
        return refuse_model_file(kTag, "context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
    }
    if (hp.blank_id >= hp.output_dim)
        return refuse_model_file(kTag, "blank_id %d out of range [0, %d)", hp.blank_id, hp.output_dim);
    return AURALIS_STATUS_OK;
}

}  // namespace

// Relies on the ascending order set up at load; an empty list gives false for every block.
bool Granite5CtcHparams::subsamples_after(int32_t block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// The order matters: the halving blocks are checked against n_layers and the front end against
// input_dim, both of which come from the key table.
auralis_status granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, kTag, key_table(hp)); s) return s;
    if (auto s = check_subsample_layers(hp); s) return s;
    if (auto s = read_frontend(ctx, hp); s) return s;
    if (auto s = check_frontend(hp); s) return s;
    return check_encoder(hp);
}

}  // namespace auralis::granite5_ctc
