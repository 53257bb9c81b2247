#include "runtime/metadata_values.h"

#include <cinttypes>
#include <cmath>

#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis {

namespace {

bool inside(double value, const ValueRange& range) {
    return std::isfinite(value) && value >= range.min && value <= range.max;
}

auralis_status refuse(const char* tag, const CheckedValue& v) {
    const ValueRange& r = v.range;
    if (const float* real = std::get_if<float>(&v.value)) {
        engine_log(kLogError, "%s: %s is %g; %s must be finite and within [%g, %g]", tag, v.key, double(*real), r.what,
                   r.min, r.max);
    } else {
        const int64_t value =
            std::holds_alternative<int32_t>(v.value) ? std::get<int32_t>(v.value) : std::get<int64_t>(v.value);
        engine_log(kLogError, "%s: %s is %" PRId64 "; %s must be within [%.0f, %.0f]", tag, v.key, value, r.what, r.min,
                   r.max);
    }
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

auralis_status check_values(const char* tag, std::initializer_list<CheckedValue> values) {
    for (const CheckedValue& v : values) {
        const double value = std::visit([](auto x) { return double(x); }, v.value);
        if (!inside(value, v.range)) return refuse(tag, v);
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_ranged_keys(const gguf_context* ctx, const char* tag, std::initializer_list<RangedKey> keys) {
    for (const RangedKey& k : keys) {
        if (int32_t* const* integer = std::get_if<int32_t*>(&k.field)) {
            if (auto s = gguf_req_i32(ctx, k.key, tag, **integer); s) return s;
            if (auto s = check_values(tag, {{k.key, **integer, k.range}}); s) return s;
        } else {
            float* real = std::get<float*>(k.field);
            if (auto s = gguf_req_f32(ctx, k.key, tag, *real); s) return s;
            if (auto s = check_values(tag, {{k.key, *real, k.range}}); s) return s;
        }
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_sample_rate(const char* tag, int64_t rate) {
    if (rate == kModelSampleRate) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: stt.frontend.sample_rate is %" PRId64 "; only %d is supported", tag, rate,
               kModelSampleRate);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_sample_rate_range(const char* tag, int64_t rate) {
    if (rate >= kMinModelSampleRate && rate <= kMaxModelSampleRate) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: stt.frontend.sample_rate is %" PRId64 "; the front end takes %d to %d Hz", tag, rate,
               kMinModelSampleRate, kMaxModelSampleRate);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status check_id_below(const char* tag, const char* key, int64_t id, int64_t rows, const char* rows_key) {
    if (id < rows) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s (%" PRId64 ") is not below %s (%" PRId64 "); the decoder cannot be fed it", tag, key,
               id, rows_key, rows);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
