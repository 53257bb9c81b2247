/*
 * Turns an architecture's rules into rows for the shared metadata reader, and offers ready-made
 * rule lists. For each rule, a table indexed by the key gives the name and usual range, a switch
 * finds the field in the caller's record, and the rule decides requiredness, fallback and any
 * range of its own. Reading fills the record through those rows and marks keys as present only
 * after every row has succeeded. Rows point into the record, so it must stay in place while they
 * are in use.
 */
#include "blocks/frontend/frontend_keys.h"

#include <type_traits>

#include "blocks/frontend/frontend_limits.h"
#include "blocks/frontend/kaldi_fbank.h"

namespace auralis {

namespace {

// The name of each key and the range its value usually falls in.
struct KeyInfo {
    // Points at a string literal, so the names handed out stay valid for the whole run.
    const char* name;
    // Applies when a rule brings no range of its own.
    ValueRange range;
};

// Looked up by the enumerator's value, so entries must stand in the order of FrontendKey. A new
// key needs its entry at the same position here and a case in field_of.
constexpr KeyInfo kKeys[] = {
    {"stt.frontend.type", kNoRange},
    {"stt.frontend.sample_rate", kSampleRateKey},
    {"stt.frontend.num_mels", kFrontendBandRange},
    {"stt.frontend.n_fft", kFrontendWindowRange},
    {"stt.frontend.win_length", kFrontendWindowRange},
    {"stt.frontend.hop_length", kFrontendHopRange},
    {"stt.frontend.window", kNoRange},
    {"stt.frontend.normalize", kNoRange},
    {"stt.frontend.pad_mode", kNoRange},
    {"stt.frontend.mel_norm", kNoRange},
    {"stt.frontend.fbank_style", kNoRange},
    {"stt.frontend.dither", kFinite},
    {"stt.frontend.pre_emphasis", kFinite},
    {"stt.frontend.f_min", kFinite},
    {"stt.frontend.f_max", kFinite},
    {"stt.frontend.log_clamp_min", kFinite},
    {"stt.frontend.log_clamp_max", kFinite},
    {"stt.frontend.top_db", kFinite},
    {"stt.frontend.global_log_mel_max", kFinite},
    {"stt.frontend.mel_lower_hz", kFinite},
    {"stt.frontend.mel_upper_hz", kFinite},
    {"stt.frontend.logmel_floor_db", kFinite},
    {"stt.frontend.center", kNoRange},
    {"stt.frontend.upscale_samples", kNoRange},
    {"stt.frontend.snip_edges", kNoRange},
    {"stt.frontend.apply_cmvn", kNoRange},
    {"stt.frontend.deltas", kNoRange},
    {"stt.frontend.lfr_m", kKaldiStackRange},
    {"stt.frontend.lfr_n", kKaldiStackRange},
    {"stt.frontend.chunk_length", kOptionalSize},
    {"stt.frontend.n_samples", kOptionalSize},
    {"stt.frontend.nb_max_frames", kOptionalSize},
    {"stt.frontend.delta_win_length", kCount},
    {"stt.frontend.stack_factor", kCount},
};
// Compares the counts only; two entries in the wrong order would still compile and give keys each
// other's names.
static_assert(std::size(kKeys) == kFrontendKeyCount, "one name for each key");

using FieldPointer = std::variant<int32_t*, float*, bool*, std::string*>;

// Gives the address of the record's field for a key. The pointer type held in the variant decides
// how the value is read, so changing a field's type in FrontendKeys also changes the type expected
// from the file.
FieldPointer field_of(FrontendKeys& k, FrontendKey key) {
    switch (key) {
        case FrontendKey::kType: return &k.type;
        case FrontendKey::kSampleRate: return &k.sample_rate;
        case FrontendKey::kNumMels: return &k.num_mels;
        case FrontendKey::kNFft: return &k.n_fft;
        case FrontendKey::kWinLength: return &k.win_length;
        case FrontendKey::kHopLength: return &k.hop_length;
        case FrontendKey::kWindow: return &k.window;
        case FrontendKey::kNormalize: return &k.normalize;
        case FrontendKey::kPadMode: return &k.pad_mode;
        case FrontendKey::kMelNorm: return &k.mel_norm;
        case FrontendKey::kFbankStyle: return &k.fbank_style;
        case FrontendKey::kDither: return &k.dither;
        case FrontendKey::kPreEmphasis: return &k.pre_emphasis;
        case FrontendKey::kFMin: return &k.f_min;
        case FrontendKey::kFMax: return &k.f_max;
        case FrontendKey::kLogClampMin: return &k.log_clamp_min;
        case FrontendKey::kLogClampMax: return &k.log_clamp_max;
        case FrontendKey::kTopDb: return &k.top_db;
        case FrontendKey::kGlobalLogMelMax: return &k.global_log_mel_max;
        case FrontendKey::kMelLowerHz: return &k.mel_lower_hz;
        case FrontendKey::kMelUpperHz: return &k.mel_upper_hz;
        case FrontendKey::kLogmelFloorDb: return &k.logmel_floor_db;
        case FrontendKey::kCenter: return &k.center;
        case FrontendKey::kUpscaleSamples: return &k.upscale_samples;
        case FrontendKey::kSnipEdges: return &k.snip_edges;
        case FrontendKey::kApplyCmvn: return &k.apply_cmvn;
        case FrontendKey::kDeltas: return &k.deltas;
        case FrontendKey::kLfrM: return &k.lfr_m;
        case FrontendKey::kLfrN: return &k.lfr_n;
        case FrontendKey::kChunkLength: return &k.chunk_length;
        case FrontendKey::kNSamples: return &k.n_samples;
        case FrontendKey::kNbMaxFrames: return &k.nb_max_frames;
        case FrontendKey::kDeltaWinLength: return &k.delta_win_length;
        case FrontendKey::kStackFactor: return &k.stack_factor;
    }
    // Reached only by a value that is none of the enumerators; every listed key returns from the
    // switch.
    return &k.type;
}

// The rule's fallback when it is of the field's type, else what the field
// holds.
template <class T>
T fallback_for(const FrontendFallback& fallback, const T& held) {
    // Text fallbacks are held as const char*, so a string field needs its own lookup. Other types
    // must match exactly: an integer fallback of 20 on the float field f_min is passed over, and
    // the field's held value is used.
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* text = std::get_if<const char*>(&fallback)) return *text;
    } else {
        if (const auto* value = std::get_if<T>(&fallback)) return *value;
    }
    return held;
}

// Builds the reader's row for one rule. A bare field pointer stands for a required key, while an
// optional key wraps the pointer together with its fallback.
RangedKey row_of(const FrontendKeyRule& rule, FrontendKeys& keys) {
    const KeyInfo& info = kKeys[size_t(rule.key)];
    const KeyField field = std::visit(
        [&](auto* value) -> KeyField {
            using T = std::remove_pointer_t<decltype(value)>;
            if (rule.required) return value;
            // The held value is taken now, while the row is built, so defaults an architecture
            // sets in the record must be in place before this.
            return Optional<T>{value, fallback_for(rule.fallback, *value)};
        },
        field_of(keys, rule.key));
    // A range whose min exceeds its max counts as not given, and the key's usual range applies; a
    // rule with 1 to 8 replaces that range entirely.
    const ValueRange& range = rule.range.min <= rule.range.max ? rule.range : info.range;
    return {info.name, field, range, rule.stored};
}

}  // namespace

// The rows keep the order of the rules, which decides the key that is refused first.
std::vector<RangedKey> frontend_key_rows(const FrontendKeyRules& rules, FrontendKeys& keys) {
    std::vector<RangedKey> rows;
    rows.reserve(rules.size());
    for (const FrontendKeyRule& rule : rules) rows.push_back(row_of(rule, keys));
    return rows;
}

const char* frontend_key_name(FrontendKey key) { return kKeys[size_t(key)].name; }

// The fallback stays empty because row_of never looks at it for a required key.
FrontendKeyRule required_key(FrontendKey key, ValueRange range, Stored stored) {
    return {key, true, {}, range, stored};
}

FrontendKeyRule optional_key(FrontendKey key, FrontendFallback fallback, ValueRange range, Stored stored) {
    return {key, false, fallback, range, stored};
}

// Repeated keys are not merged: a key named in two sets yields two rules and so two rows.
FrontendKeyRules joined_rules(std::initializer_list<FrontendKeyRules> sets) {
    FrontendKeyRules rules;
    for (const FrontendKeyRules& set : sets) rules.insert(rules.end(), set.begin(), set.end());
    return rules;
}

// Here num_mels precedes sample_rate, so a file lacking both is refused for num_mels; the variant
// below would name sample_rate.
FrontendKeyRules frontend_size_rules() {
    return {required_key(FrontendKey::kNumMels), required_key(FrontendKey::kSampleRate),
            required_key(FrontendKey::kNFft), required_key(FrontendKey::kWinLength),
            required_key(FrontendKey::kHopLength)};
}

// The four sizes are not held to their usual band, window and hop ranges here, so the caller must
// bound them before sizing anything from them.
FrontendKeyRules frontend_size_rules_checked_later(ValueRange rate) {
    return {required_key(FrontendKey::kSampleRate, rate), required_key(FrontendKey::kNumMels, kOptionalSize),
            required_key(FrontendKey::kNFft, kOptionalSize), required_key(FrontendKey::kWinLength, kOptionalSize),
            required_key(FrontendKey::kHopLength, kOptionalSize)};
}

// The rules keep the mel_norm_default pointer without copying its text, so it must outlive them.
// It must not be null, since fallback_for builds a string from it.
FrontendKeyRules mel_frontend_rules(const char* mel_norm_default) {
    return joined_rules({
        {required_key(FrontendKey::kType)},
        frontend_size_rules(),
        {
            required_key(FrontendKey::kWindow),
            required_key(FrontendKey::kNormalize),
            required_key(FrontendKey::kDither),
            required_key(FrontendKey::kPreEmphasis),
            required_key(FrontendKey::kFMin),
            required_key(FrontendKey::kFMax),
            optional_key(FrontendKey::kPadMode, "reflect"),
            optional_key(FrontendKey::kMelNorm, mel_norm_default),
            optional_key(FrontendKey::kCenter, true),
        },
    });
}

// An empty fallback matches no field type, so a record preset with n_samples = 480000 keeps that
// number when the file has no such key.
FrontendKeyRules frontend_window_rules() {
    return {optional_key(FrontendKey::kChunkLength), optional_key(FrontendKey::kNSamples),
            optional_key(FrontendKey::kNbMaxFrames)};
}

auralis_status read_frontend_keys(const gguf_context* ctx, const char* tag, const FrontendKeyRules& rules,
                                  FrontendKeys& keys) {
    // Returning here leaves `present` untouched on failure, and also keeps a null file from
    // reaching the key lookup below.
    if (auto s = read_ranged_keys(ctx, tag, frontend_key_rows(rules, keys)); s) return s;
    for (const FrontendKeyRule& rule : rules) {
        // Index 0 is a found key; only a negative result means absent. Bits are set and never
        // cleared, so several rule lists can fill one record, but another file needs a fresh one.
        if (gguf_find_key(ctx, frontend_key_name(rule.key)) >= 0) keys.present.set(size_t(rule.key));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
