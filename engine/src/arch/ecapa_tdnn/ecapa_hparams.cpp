/*
 * Reads the network and front-end settings of an ECAPA-TDNN file and refuses those the graph
 * cannot represent. Values are first read under per-key ranges, then the list lengths are checked,
 * and only then are the stages compared with each other by index. Stage 0 is the first layer,
 * stages 1 to 3 are the residual blocks and stage 4 is the aggregation.
 */
#include "arch/ecapa_tdnn/ecapa_hparams.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::ecapa_tdnn {

namespace {

auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

// The reflection padding of a stage is (kernel - 1) * dilation / 2.
constexpr ValueRange kSpan{1.0, 1024.0, "a stage's kernel or dilation"};

auralis_status read_frontend(const gguf_context* ctx, EcapaHparams& h) {
    using enum FrontendKey;
    // The shared size rules are joined with the keys this model cannot do without. The values land
    // in a local record and are copied to h after the read succeeded.
    const FrontendKeyRules rules = joined_rules({
        frontend_size_rules(),
        {required_key(kWindow), required_key(kPadMode), required_key(kLogClampMin), required_key(kTopDb),
         required_key(kNormalize)},
    });
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, kArchName, rules, k); s) return s;
    copy_frontend_sizes(k, h);
    h.window = k.window;
    h.pad_mode = k.pad_mode;
    h.log_clamp_min = k.log_clamp_min;
    h.top_db = k.top_db;
    h.normalize = k.normalize;
    return AURALIS_STATUS_OK;
}

// The entries point into h, which must stay alive while the table is used. The ranges apply to
// values, not to list lengths, so check_stage_lists has to follow.
std::vector<RangedKey> key_table(EcapaHparams& h) {
    const std::string e = "stt.ecapa_tdnn.";
    return joined_tables({
        {
            {e + "channels", &h.channels, kSize, Stored::kSigned},
            {e + "kernel_sizes", &h.kernel_sizes, kSpan, Stored::kSigned},
            {e + "dilations", &h.dilations, kSpan, Stored::kSigned},
            {e + "res2net_scale", &h.res2net_scale, kPositiveCount},
            {e + "se_channels", &h.se_channels, kSize},
            {e + "attention_channels", &h.attention_channels, kSize},
            {e + "asp_eps", &h.asp_eps, kEpsilon},
            {e + "embedding_dim", &h.embedding_dim, kSize},
            {e + "classifier_hidden", &h.classifier_hidden, kSize},
            {e + "classifier_leaky_slope", &h.classifier_leaky_slope, kFinite},
        },
    });
}

// Each list holds one value per stage.
auralis_status check_stage_lists(const EcapaHparams& h) {
    for (const auto& [key, list] :
         {std::pair{"stt.ecapa_tdnn.channels", &h.channels}, std::pair{"stt.ecapa_tdnn.kernel_sizes", &h.kernel_sizes},
          std::pair{"stt.ecapa_tdnn.dilations", &h.dilations}}) {
        // The later checks and the graph index these lists directly, up to entry 4, so a list of
        // another length must be refused before they run.
        if (list->size() == size_t(kStages)) continue;
        engine_log(kLogError, "%s: KV \"%s\" has %zu entries, expected %d", kArchName, key, list->size(), kStages);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const EcapaHparams& h) {
    if (h.sample_rate != 16000) {
        engine_log(kLogError, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", kArchName, h.sample_rate);
        return refuse();
    }
    // A window longer than the transform would not fit into one FFT frame; equal lengths are
    // accepted.
    if (h.win_length > h.n_fft) {
        engine_log(kLogError, "%s: frontend win_length (%d) > n_fft (%d)", kArchName, h.win_length, h.n_fft);
        return refuse();
    }
    // All three settings must match exactly, and the message prints them together, so it does not
    // say which one was refused.
    if (h.window != "hamming_periodic" || h.pad_mode != "constant" || h.normalize != "sentence_mean") {
        engine_log(kLogError, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kArchName,
                   h.window.c_str(), h.pad_mode.c_str(), h.normalize.c_str());
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_network(const EcapaHparams& h) {
    for (int i = 0; i < kStages; ++i) {
        const int32_t k = h.kernel_sizes[size_t(i)], d = h.dilations[size_t(i)];
        // Padding is (k - 1) * d / 2 on each side, and the convolution shortens the clip by (k -
        // 1) * d frames. With k = 3 and d = 4 that is 4 per side against 8 lost, so the frame
        // count stays. With k = 4 and d = 1 integer division gives 1 per side against 3 lost, one
        // frame short. The range in the key table has already excluded values below 1.
        if (k % 2 == 0) {
            engine_log(kLogError, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kArchName, i, k,
                       d);
            return refuse();
        }
    }
    // The pooling computes this stage as plain matrix products per frame, with no padding and no
    // taps, which is right only for kernel 1 and dilation 1.
    if (h.kernel_sizes[4] != 1 || h.dilations[4] != 1) {
        engine_log(kLogError, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kArchName, h.kernel_sizes[4],
                   h.dilations[4]);
        return refuse();
    }
    // Each block adds its input to its output, so the width must stay that of the first layer
    // through all three blocks.
    for (int i = 1; i <= 3; ++i) {
        if (h.channels[size_t(i)] != h.channels[0]) {
            engine_log(kLogError, "%s: channels[%d] = %d differs from channels[0] = %d", kArchName, i,
                       h.channels[size_t(i)], h.channels[0]);
            return refuse();
        }
    }
    // The aggregation takes the three block outputs side by side: 1024 channels per block require
    // 3072 here. The product is formed in 64 bits so that it cannot overflow.
    if (int64_t(h.channels[4]) != 3 * int64_t(h.channels[0])) {
        engine_log(kLogError, "%s: MFA channels %d must equal %d x block channels %d", kArchName, h.channels[4], 3,
                   h.channels[0]);
        return refuse();
    }
    // The scale is fixed because the graph's group array and chunk loop are sized by the constant,
    // and the width must split into equal chunks, such as 1024 into 8 of 128.
    if (h.res2net_scale != kRes2Scale || h.channels[0] % kRes2Scale != 0) {
        engine_log(kLogError, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kArchName, kRes2Scale,
                   h.res2net_scale, h.channels[0]);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status ecapa_tdnn_hparams(const gguf_context* ctx, EcapaHparams* hparams) {
    if (ctx == nullptr || hparams == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    EcapaHparams& h = *hparams;
    // The order is part of the contract: check_network indexes lists whose lengths
    // check_stage_lists has confirmed. After a refusal the record may be partly filled and should
    // not be used.
    if (auto s = read_frontend(ctx, h); s) return s;
    if (auto s = read_ranged_keys(ctx, kArchName, key_table(h)); s) return s;
    if (auto s = check_stage_lists(h); s) return s;
    if (auto s = check_frontend(h); s) return s;
    return check_network(h);
}

}  // namespace auralis::ecapa_tdnn
