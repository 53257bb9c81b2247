/*
 * Builds the stream settings in layers: the model's values, a preset picked by code, a preset
 * named in the environment, then single-field variables. Each layer overwrites the earlier ones,
 * so the last one present wins. Presets do not touch left_context, which changes only through its
 * own variable.
 */
#include "blocks/sortformer/sortformer_stream_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/switches.h"

namespace auralis {

namespace {

struct Preset {
    const char* name;
    int32_t chunk_len, right_context, fifo_len, spkcache_update_period, spkcache_len;
};

// The order is tied to the preset codes: code n picks row n - 1, so code 2 gives high_latency. The
// fourth row lies past the range of codes and is reached only by name.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

void apply(const Preset& p, SortformerStreamConfig& c) {
    c.chunk_len = p.chunk_len;
    c.right_context = p.right_context;
    c.fifo_len = p.fifo_len;
    c.spkcache_update_period = p.spkcache_update_period;
    c.spkcache_len = p.spkcache_len;
}

int32_t or_default(int32_t value) { return value > 0 ? value : 188; }

struct Override {
    const char* variable;
    int32_t SortformerStreamConfig::*field;
    int32_t least;  // the smallest value the stream runs with
};

// INT32_MIN lets the FIFO length take any integer, zero and below included.
constexpr Override kOverrides[] = {
    {"AURALIS_SORTFORMER_STREAM_CHUNK_LEN", &SortformerStreamConfig::chunk_len, 1},
    {"AURALIS_SORTFORMER_STREAM_FIFO_LEN", &SortformerStreamConfig::fifo_len, INT32_MIN},
    {"AURALIS_SORTFORMER_STREAM_SPKCACHE_LEN", &SortformerStreamConfig::spkcache_len, 1},
    {"AURALIS_SORTFORMER_STREAM_UPDATE_PERIOD", &SortformerStreamConfig::spkcache_update_period, 1},
    {"AURALIS_SORTFORMER_STREAM_RC", &SortformerStreamConfig::right_context, 0},
    {"AURALIS_SORTFORMER_STREAM_LC", &SortformerStreamConfig::left_context, 0},
};

// The leading base-10 integer of the variable; false when it has no digits.
bool read_integer(const char* text, int32_t& out) {
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The limits matter where long is wider than 32 bits and ERANGE comes too late. Trailing text
    // is accepted: "12abc" gives 12.
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

SortformerStreamConfig sortformer_stream_config(const SortformerHparams& h, int32_t preset_code) {
    SortformerStreamConfig c;
    c.chunk_len = or_default(h.chunk_len);
    // Copied without the fallback, since zero or less is a real setting here and not a missing
    // value.
    c.fifo_len = h.fifo_len;
    c.spkcache_len = or_default(h.spkcache_len);
    c.spkcache_update_period = or_default(h.spkcache_update_period);
    if (preset_code >= kSortformerPresetVeryHighLatency && preset_code <= kSortformerPresetLowLatency) {
        apply(kPresets[preset_code - 1], c);
    }
    if (const char* name = env_value("AURALIS_SORTFORMER_STREAM_PRESET"); name != nullptr) {
        for (const Preset& p : kPresets) {
            if (std::strcmp(name, p.name) == 0) apply(p, c);
        }
    }
    for (const Override& o : kOverrides) {
        const char* text = env_value(o.variable);
        int32_t value = 0;
        if (text == nullptr || !read_integer(text, value)) continue;
        if (value < o.least) {
            engine_log(kLogWarning, "sortformer: %s=%d ignored (the least value is %d)", o.variable, value, o.least);
            continue;
        }
        c.*o.field = value;
    }
    return c;
}

}  // namespace auralis
