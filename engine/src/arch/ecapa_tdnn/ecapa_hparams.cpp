#include "arch/ecapa_tdnn/ecapa_hparams.h"

#include <climits>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis::ecapa_tdnn {

namespace {

auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

// A size stored unsigned: positive and below 2^31, or refused (a value of
// 2^31 or more would turn negative and slip past the shape checks).
auralis_status read_size(const gguf_context* ctx, const char* key, const char* field, int32_t& out) {
    uint32_t value = 0;
    if (auto s = gguf_req_u32(ctx, key, kArchName, value); s) return s;
    if (value == 0 || value > uint32_t(INT32_MAX)) {
        engine_log(kLogError, "%s: %s must be positive", kArchName, field);
        return refuse();
    }
    out = int32_t(value);
    return AURALIS_STATUS_OK;
}

auralis_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t value = 0;
    if (auto s = gguf_req_u32(ctx, key, kArchName, value); s) return s;
    out = int32_t(value);
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const EcapaHparams& h) {
    if (h.sample_rate != 16000) {
        engine_log(kLogError, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", kArchName, h.sample_rate);
        return refuse();
    }
    if (h.n_fft <= 0 || h.hop_length <= 0 || h.win_length <= 0 || h.num_mels <= 0) {
        engine_log(kLogError,
                   "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                   kArchName, h.n_fft, h.hop_length, h.win_length, h.num_mels);
        return refuse();
    }
    if (h.win_length > h.n_fft) {
        engine_log(kLogError, "%s: frontend win_length (%d) > n_fft (%d)", kArchName, h.win_length, h.n_fft);
        return refuse();
    }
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
        if (k <= 0 || k % 2 == 0 || d <= 0) {
            engine_log(kLogError, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kArchName, i, k,
                       d);
            return refuse();
        }
    }
    // The reflection padding of a stage is (kernel - 1) * dilation / 2.
    constexpr ValueRange kSpan{1.0, 1024.0, "a stage's kernel or dilation"};
    for (int i = 0; i < kStages; ++i) {
        if (auto s = check_values(kArchName, {{"stt.ecapa_tdnn.kernel_sizes", h.kernel_sizes[size_t(i)], kSpan},
                                              {"stt.ecapa_tdnn.dilations", h.dilations[size_t(i)], kSpan}});
            s) {
            return s;
        }
    }
    if (auto s = check_values(kArchName, {{"stt.ecapa_tdnn.asp_eps", h.asp_eps, kEpsilon},
                                          {"stt.ecapa_tdnn.classifier_leaky_slope", h.classifier_leaky_slope, kFinite},
                                          {"stt.frontend.log_clamp_min", h.log_clamp_min, kFinite},
                                          {"stt.frontend.top_db", h.top_db, kFinite}});
        s) {
        return s;
    }
    if (h.kernel_sizes[4] != 1 || h.dilations[4] != 1) {
        engine_log(kLogError, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kArchName, h.kernel_sizes[4],
                   h.dilations[4]);
        return refuse();
    }
    for (int i = 1; i <= 3; ++i) {
        if (h.channels[size_t(i)] != h.channels[0]) {
            engine_log(kLogError, "%s: channels[%d] = %d differs from channels[0] = %d", kArchName, i,
                       h.channels[size_t(i)], h.channels[0]);
            return refuse();
        }
    }
    if (int64_t(h.channels[4]) != 3 * int64_t(h.channels[0])) {
        engine_log(kLogError, "%s: MFA channels %d must equal %d x block channels %d", kArchName, h.channels[4], 3,
                   h.channels[0]);
        return refuse();
    }
    if (h.res2net_scale != kRes2Scale || h.channels[0] <= 0 || h.channels[0] % kRes2Scale != 0) {
        engine_log(kLogError, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kArchName, kRes2Scale,
                   h.res2net_scale, h.channels[0]);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status ecapa_tdnn_read_i32_array(const gguf_context* ctx, const char* key, size_t count,
                                         std::vector<int32_t>& out) {
    std::vector<int32_t> values;
    if (gguf_get_i32_array(ctx, key, values) != kGgufRead) {
        engine_log(kLogError, "%s: required KV \"%s\" missing or not an int32 array", kArchName, key);
        return refuse();
    }
    if (values.size() != count) {
        engine_log(kLogError, "%s: KV \"%s\" has %zu entries, expected %zu", kArchName, key, values.size(), count);
        return refuse();
    }
    out = std::move(values);
    return AURALIS_STATUS_OK;
}

auralis_status ecapa_tdnn_hparams(const gguf_context* ctx, EcapaHparams* hparams) {
    if (ctx == nullptr || hparams == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    EcapaHparams& h = *hparams;
    if (auto s = read_u32(ctx, "stt.frontend.sample_rate", h.sample_rate); s) return s;
    if (auto s = read_u32(ctx, "stt.frontend.n_fft", h.n_fft); s) return s;
    if (auto s = read_u32(ctx, "stt.frontend.hop_length", h.hop_length); s) return s;
    if (auto s = read_u32(ctx, "stt.frontend.win_length", h.win_length); s) return s;
    if (auto s = read_u32(ctx, "stt.frontend.num_mels", h.num_mels); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.window", kArchName, h.window); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.pad_mode", kArchName, h.pad_mode); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.log_clamp_min", kArchName, h.log_clamp_min); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.top_db", kArchName, h.top_db); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.normalize", kArchName, h.normalize); s) return s;
    if (auto s = ecapa_tdnn_read_i32_array(ctx, "stt.ecapa_tdnn.channels", kStages, h.channels); s) return s;
    if (auto s = ecapa_tdnn_read_i32_array(ctx, "stt.ecapa_tdnn.kernel_sizes", kStages, h.kernel_sizes); s) return s;
    if (auto s = ecapa_tdnn_read_i32_array(ctx, "stt.ecapa_tdnn.dilations", kStages, h.dilations); s) return s;
    if (auto s = read_u32(ctx, "stt.ecapa_tdnn.res2net_scale", h.res2net_scale); s) return s;
    if (auto s = read_size(ctx, "stt.ecapa_tdnn.se_channels", "se_channels", h.se_channels); s) return s;
    if (auto s = read_size(ctx, "stt.ecapa_tdnn.attention_channels", "attention_channels", h.attention_channels); s) {
        return s;
    }
    if (auto s = gguf_req_f32(ctx, "stt.ecapa_tdnn.asp_eps", kArchName, h.asp_eps); s) return s;
    if (auto s = read_size(ctx, "stt.ecapa_tdnn.embedding_dim", "embedding_dim", h.embedding_dim); s) return s;
    if (auto s = read_size(ctx, "stt.ecapa_tdnn.classifier_hidden", "classifier_hidden", h.classifier_hidden); s) {
        return s;
    }
    if (auto s = gguf_req_f32(ctx, "stt.ecapa_tdnn.classifier_leaky_slope", kArchName, h.classifier_leaky_slope); s) {
        return s;
    }
    if (auto s = check_frontend(h); s) return s;
    return check_network(h);
}

}  // namespace auralis::ecapa_tdnn
