#include "arch/canary/canary_hparams.h"

#include <algorithm>
#include <string>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "family/encdec/encdec_geometry.h"

namespace auralis::canary {

namespace {

auralis_status read_geometry(const gguf_context* ctx, CanaryHparams& hp) {
    if (auto s = read_encoder_keys(ctx, "stt.canary.encoder.", kTag, false, hp.encoder); s) return s;
    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.canary.decoder.n_layers", &hp.dec_n_layers},     {"stt.canary.decoder.d_model", &hp.dec_d_model},
        {"stt.canary.decoder.n_heads", &hp.dec_n_heads},       {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
        {"stt.canary.decoder.max_position", &hp.max_position}, {"stt.canary.decoder.vocab_size", &hp.vocab_size},
    };
    for (const auto& [key, field] : decoder) {
        if (auto s = read_count(ctx, key, kTag, *field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.canary.decoder.activation", kTag, hp.activation); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.canary.decoder.pre_ln", kTag, true, hp.pre_ln); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.canary.decoder.learn_positional_encodings", kTag, false,
                               hp.learn_positional_encodings);
        s) {
        return s;
    }
    return gguf_opt_bool(ctx, "stt.canary.decoder.encoder_decoder_proj", kTag, false, hp.encoder_decoder_proj);
}

// The three lists form a table only together; anything else leaves none.
void read_sub_tokenizers(const gguf_context* ctx, CanaryHparams& hp) {
    const bool table = gguf_get_str_array(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == kGgufRead &&
                       gguf_get_i32_array(ctx, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == kGgufRead &&
                       gguf_get_i32_array(ctx, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == kGgufRead &&
                       hp.lang_codes.size() == hp.lang_offsets.size() && hp.lang_codes.size() == hp.lang_sizes.size();
    if (table) return;
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
}

// A token id is -1 or a row of the embedding.
bool id_in_range(int32_t id, const CanaryHparams& hp) { return id == -1 || (id >= 0 && id < hp.vocab_size); }

auralis_status refuse_id(const std::string& key, int32_t id, const CanaryHparams& hp) {
    return refuse_load("%s: %s = %d is outside the vocabulary (0 .. %d)", kTag, key.c_str(), id, hp.vocab_size - 1);
}

auralis_status read_special(const gguf_context* ctx, const char* name, bool required, const CanaryHparams& hp,
                            int32_t& out) {
    const std::string key = std::string("stt.canary.special.") + name + "_id";
    const int32_t result = gguf_get_int(ctx, key.c_str(), out);
    if (result == kGgufAbsent && required) {
        return refuse_load("%s: required special-token KV missing: %s", kTag, key.c_str());
    }
    if (result == kGgufWrongType) {
        return refuse_load(
            required ? "%s: special-token KV %s has wrong type" : "%s: optional special-token KV %s has wrong type",
            kTag, key.c_str());
    }
    return id_in_range(out, hp) ? AURALIS_STATUS_OK : refuse_id(key, out, hp);
}

auralis_status read_specials(const gguf_context* ctx, CanaryHparams& hp) {
    SpecialIds& s = hp.special;
    const std::pair<const char*, int32_t*> required[] = {
        {"startoftranscript", &s.startoftranscript}, {"endoftext", &s.endoftext}, {"pad", &s.pad}};
    for (const auto& [name, field] : required) {
        if (auto st = read_special(ctx, name, true, hp, *field); st) return st;
    }
    const std::pair<const char*, int32_t*> optional[] = {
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
        {"translate", &s.translate},
    };
    for (const auto& [name, field] : optional) {
        if (auto st = read_special(ctx, name, false, hp, *field); st) return st;
    }
    return AURALIS_STATUS_OK;
}

// The codes of the sub-tokenizer list, then of general.languages, each once,
// that have a language token key.
auralis_status read_language_tokens(const gguf_context* ctx, CanaryHparams& hp) {
    std::vector<std::string> codes, more;
    gguf_get_str_array(ctx, "stt.canary.tokenizer.lang_codes", codes);
    gguf_get_str_array(ctx, "general.languages", more);
    codes.insert(codes.end(), more.begin(), more.end());
    for (const std::string& code : codes) {
        if (std::find(hp.lang_list.begin(), hp.lang_list.end(), code) != hp.lang_list.end()) continue;
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int32_t result = gguf_get_int(ctx, key.c_str(), id);
        if (result == kGgufWrongType) return refuse_load("%s: %s wrong type", kTag, key.c_str());
        if (result == kGgufAbsent) continue;
        if (!id_in_range(id, hp)) return refuse_id(key, id, hp);
        hp.lang_list.push_back(code);
        hp.lang_ids.push_back(id);
    }
    if (gguf_get_str_array(ctx, "stt.translation.pairs", hp.translation_pairs) == kGgufWrongType) {
        return refuse_load("%s: stt.translation.pairs wrong type", kTag);
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_keys(const gguf_context* ctx, CanaryHparams& hp) {
    if (auto s = read_geometry(ctx, hp); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.canary.tokenizer.prompt_format", kTag, hp.prompt_format); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.canary.tokenizer.single_sp", kTag, false, hp.single_sp); s) return s;
    if (!hp.single_sp) read_sub_tokenizers(ctx, hp);
    if (auto s = read_specials(ctx, hp); s) return s;
    if (auto s = read_language_tokens(ctx, hp); s) return s;
    return read_frontend_keys(ctx, kTag, hp.frontend);
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, CanaryHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The id range checks need the vocabulary size first.
    if (auto s = read_count(ctx, "stt.canary.decoder.vocab_size", kTag, hp.vocab_size); s) return s;
    if (auto s = read_keys(ctx, hp); s) return s;
    if (auto s = check_encoder_keys(hp.encoder, kTag); s) return s;
    if (auto s = check_decoder_geometry(
            {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_d_ff, hp.max_position, hp.vocab_size},
            hp.dec_d_model, hp.dec_n_heads, "d_model", kTag);
        s) {
        return s;
    }
    if (auto s = check_activation(hp.activation, kTag); s) return s;
    if (auto s = check_frontend_keys(hp.frontend, kTag); s) return s;
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return refuse_load("%s: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", kTag,
                           hp.prompt_format.c_str());
    }
    if (!hp.encoder_decoder_proj && hp.encoder.d_model != hp.dec_d_model) {
        return refuse_load("%s: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj", kTag,
                           hp.encoder.d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

bool prefix_tokenizer(const CanaryHparams& hp) {
    return hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
}

EncDecHparams geometry(const CanaryHparams& hp) {
    EncDecHparams g = decoder_geometry(hp.encoder, hp.frontend, kTag,
                                       {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_d_ff, hp.max_position},
                                       hp.activation);
    g.log_softmax = true;
    g.eos_id = hp.eos_id;
    g.vocab_size = hp.vocab_size;
    return g;
}

}  // namespace auralis::canary
