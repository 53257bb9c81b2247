/*
 * Fills the Canary parameters from a model file's GGUF metadata and refuses values that do not fit
 * together. Tables pair each key with the field it fills and the range it must lie in, and a
 * shared reader walks them. The main table goes first, because the sub-tokenizer lists, the token
 * id checks and the language tokens depend on fields it sets. The first status other than OK ends
 * the load. The last two functions only derive answers from the filled parameters.
 */
#include "arch/canary/canary_hparams.h"

#include <algorithm>
#include <string>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "family/encdec/encdec_geometry.h"
#include "runtime/metadata_values.h"

namespace auralis::canary {

namespace {

// The special ids the prompt is built from: the first three are required.
std::vector<std::pair<const char*, int32_t*>> special_ids(SpecialIds& s) {
    // The entries point into s, so the same list serves for filling the fields and for checking
    // them later, and s must outlive it. The order matters: new ids go after the first three, or a
    // different key becomes required.
    return {{"startoftranscript", &s.startoftranscript},
            {"endoftext", &s.endoftext},
            {"pad", &s.pad},
            {"startofcontext", &s.startofcontext},
            {"nospeech", &s.nospeech},
            {"pnc", &s.pnc},
            {"nopnc", &s.nopnc},
            {"itn", &s.itn},
            {"noitn", &s.noitn},
            {"timestamp", &s.timestamp},
            {"notimestamp", &s.notimestamp},
            {"diarize", &s.diarize},
            {"nodiarize", &s.nodiarize},
            {"spkchange", &s.spkchange},
            {"audioseparator", &s.audioseparator},
            {"transcribe", &s.transcribe},
            {"translate", &s.translate}};
}
constexpr size_t kRequiredSpecials = 3;

// The name pad, for example, gives stt.canary.special.pad_id. Reading and error reporting both
// build the key here, so they cannot drift apart.
std::string special_key(const char* name) { return std::string("stt.canary.special.") + name + "_id"; }

// The special ids are stored signed or unsigned, bit for bit: -1 (or
// 2^32 - 1) is none.
std::vector<RangedKey> special_table(SpecialIds& s) {
    std::vector<RangedKey> rows;
    for (const auto& [name, field] : special_ids(s)) {
        // rows.size() is the index of the row about to be added: 0 to 2 bind the bare field and
        // are required, while startofcontext at 3 is the first to fall back to -1.
        const KeyField f = rows.size() < kRequiredSpecials ? KeyField{field} : KeyField{optional(field, -1)};
        rows.push_back({special_key(name), f, kOptionalTokenId, Stored::kEither});
    }
    return rows;
}

// The sub-tokenizer lists form a table only together: another type counts
// as absent.
std::vector<RangedKey> sub_tokenizer_table(CanaryHparams& hp) {
    return {{"stt.canary.tokenizer.lang_offsets", Optional<std::vector<int32_t>>{&hp.lang_offsets, {}, true},
             kOptionalSize, Stored::kSigned},
            {"stt.canary.tokenizer.lang_sizes", Optional<std::vector<int32_t>>{&hp.lang_sizes, {}, true}, kOptionalSize,
             Stored::kSigned}};
}

// A row with a bare pointer needs its key in the file; a row through optional() takes the given
// default when the key is absent, such as true for pre_ln. The rows hold addresses inside hp, so
// the table must not outlive it.
std::vector<RangedKey> key_table(CanaryHparams& hp) {
    const std::string dec = "stt.canary.decoder.";
    return joined_tables({
        encoder_key_table("stt.canary.encoder.", false, kPositiveCount, hp.encoder),
        {
            {dec + "n_layers", &hp.dec_n_layers, kPositiveCount},
            {dec + "d_model", &hp.dec_d_model, kSize},
            {dec + "n_heads", &hp.dec_n_heads, kPositiveCount},
            {dec + "d_ff", &hp.dec_d_ff, kSize},
            {dec + "max_position", &hp.max_position, kSize},
            {dec + "vocab_size", &hp.vocab_size, kSize},
            {dec + "activation", &hp.activation},
            {dec + "pre_ln", optional(&hp.pre_ln, true)},
            {dec + "learn_positional_encodings", optional(&hp.learn_positional_encodings, false)},
            {dec + "encoder_decoder_proj", optional(&hp.encoder_decoder_proj, false)},
            {"stt.canary.tokenizer.prompt_format", &hp.prompt_format},
            {"stt.canary.tokenizer.single_sp", optional(&hp.single_sp, false)},
        },
        special_table(hp.special),
        frontend_key_table(hp.frontend),
    });
}

// Without one SentencePiece model the three lists form a table only
// together; anything else leaves none.
auralis_status read_sub_tokenizers(const gguf_context* ctx, CanaryHparams& hp) {
    // Relies on single_sp having been read by the main table. The three lists are then left
    // untouched.
    if (hp.single_sp) return AURALIS_STATUS_OK;
    if (auto s = read_ranged_keys(ctx, kTag, sub_tokenizer_table(hp)); s) return s;
    // Four codes, four offsets and four sizes are kept; with only three sizes all of them are
    // dropped. Testing one list for emptiness is enough, since the sizes must also be equal.
    const bool table = gguf_get_str_array(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == kGgufRead &&
                       !hp.lang_offsets.empty() && hp.lang_codes.size() == hp.lang_offsets.size() &&
                       hp.lang_codes.size() == hp.lang_sizes.size();
    if (table) return AURALIS_STATUS_OK;
    // All three go together, because prefix_tokenizer() looks only at lang_codes and would
    // otherwise take a partial table for a usable one. A dropped table is not a load error.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    return AURALIS_STATUS_OK;
}

// A token id is -1 or a row of the embedding.
auralis_status check_special_rows(CanaryHparams& hp) {
    for (const auto& [name, field] : special_ids(hp.special)) {
        const std::string key = special_key(name);
        // Needs vocab_size from the main table. With a vocabulary of 100 rows, id 99 is the last
        // one accepted.
        if (auto s = check_id_below(kTag, key.c_str(), *field, hp.vocab_size, "stt.canary.decoder.vocab_size"); s) {
            return s;
        }
    }
    return AURALIS_STATUS_OK;
}

// The codes of the sub-tokenizer list, then of general.languages, each once,
// that have a language token key.
auralis_status read_language_tokens(const gguf_context* ctx, CanaryHparams& hp) {
    std::vector<std::string> codes, more;
    // Read again from the file and not taken from hp, where the list is empty if the table was
    // dropped or a single model made reading it unnecessary. Failures of these two reads are
    // ignored, so a missing list just adds no codes.
    gguf_get_str_array(ctx, "stt.canary.tokenizer.lang_codes", codes);
    gguf_get_str_array(ctx, "general.languages", more);
    codes.insert(codes.end(), more.begin(), more.end());
    for (const std::string& code : codes) {
        // Codes en, de followed by languages en, fr give en, de, fr: the second en is skipped and
        // the first order is kept.
        if (std::find(hp.lang_list.begin(), hp.lang_list.end(), code) != hp.lang_list.end()) continue;
        const std::string key = "stt.canary.special.lang." + code + "_id";
        // A language without a token is left out quietly, as general.languages may name more than
        // the prompt can express.
        if (gguf_find_key(ctx, key.c_str()) < 0) continue;
        int32_t id = -1;
        if (auto s = read_ranged_keys(ctx, kTag, {{key, &id, kOptionalTokenId, Stored::kEither}}); s) return s;
        if (auto s = check_id_below(kTag, key.c_str(), id, hp.vocab_size, "stt.canary.decoder.vocab_size"); s) {
            return s;
        }
        // The two lists run in parallel, so entry i of one belongs to entry i of the other. Both
        // are extended only after the id has passed its checks.
        hp.lang_list.push_back(code);
        hp.lang_ids.push_back(id);
    }
    // Only a wrong type stops the load; a file without translation pairs is accepted.
    if (gguf_get_str_array(ctx, "stt.translation.pairs", hp.translation_pairs) == kGgufWrongType) {
        return refuse_load("%s: stt.translation.pairs wrong type", kTag);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// Expects a fresh hp: language entries are appended, and a code already in the list would keep its
// old id. On failure hp may be partly filled and should be discarded.
auralis_status hparams(const gguf_context* ctx, CanaryHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The short form of these tests works because AURALIS_STATUS_OK is zero, so any other status
    // returns at once.
    if (auto s = read_ranged_keys(ctx, kTag, key_table(hp)); s) return s;
    if (auto s = read_sub_tokenizers(ctx, hp); s) return s;
    if (auto s = check_special_rows(hp); s) return s;
    if (auto s = read_language_tokens(ctx, hp); s) return s;
    if (auto s = check_encoder_keys(hp.encoder, kTag); s) return s;
    if (auto s = check_decoder_heads(hp.dec_d_model, hp.dec_n_heads, "d_model", kTag); s) return s;
    if (auto s = check_activation(hp.activation, kTag); s) return s;
    if (auto s = check_frontend_keys(hp.frontend, kTag); s) return s;
    // Checked here so that later code can assume one of two formats, as prefix_tokenizer() does
    // when it compares with just one.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return refuse_load("%s: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", kTag,
                           hp.prompt_format.c_str());
    }
    // Without a projection the encoder output goes to the decoder at its own width, so 1024
    // against 512 is refused; with the flag set the widths may differ.
    if (!hp.encoder_decoder_proj && hp.encoder.d_model != hp.dec_d_model) {
        return refuse_load("%s: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj", kTag,
                           hp.encoder.d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

// False for the canary format whatever the tokenizer. A non-empty lang_codes is enough for
// canary2, because read_sub_tokenizers() leaves codes only with matching offsets and sizes.
bool prefix_tokenizer(const CanaryHparams& hp) {
    return hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
}

EncDecHparams geometry(const CanaryHparams& hp) {
    // The braced values are matched by position and are all plain integers, so two swapped ones
    // would still compile.
    EncDecHparams g = decoder_geometry(hp.encoder, hp.frontend, kTag,
                                       {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_d_ff, hp.max_position},
                                       hp.activation);
    g.log_softmax = true;
    // hparams() does not assign eos_id, so what is copied is whatever hp holds when this runs.
    g.eos_id = hp.eos_id;
    g.vocab_size = hp.vocab_size;
    return g;
}

}  // namespace auralis::canary
