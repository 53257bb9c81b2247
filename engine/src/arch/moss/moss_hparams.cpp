/*
 * Fills a MossHparams from GGUF metadata, refuses values that do not fit together, and turns
 * sample counts into audio token counts. Tables pair each key with a field and a range;
 * moss_hparams runs them first and then checks relations between fields, stopping at the first
 * status that is not zero. Token ids are checked apart, in moss_check_token_ids, since that needs
 * the vocabulary size agreed with the tokenizer. The counting functions at the end read the
 * finished record and change nothing, so they may be called in any order once loading is done.
 */
#include "arch/moss/moss_hparams.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::moss {

namespace {

// The one rate check_prompt_and_frontend accepts, so sample counts elsewhere can be read as 16 kHz
// audio.
constexpr int32_t kSampleRate = 16000;
// Used by moss_chunk_samples when the file gives no positive stt.frontend.n_samples.
constexpr int32_t kDefaultChunkSeconds = 30;

// The audio tokens one second gives: the prompt counts seconds by it.
constexpr ValueRange kTokenRate{1e-3, 1e6, "a token rate"};

std::string key(const char* name) { return std::string("stt.moss.") + name; }

// Each row holds a pointer into h, so the table must not outlive the record it was made for. A row
// wrapped in optional() carries a default for an absent key. A new key needs a row here and a
// field in MossHparams; relations between two keys belong in the check functions below, because a
// row sees only its own value.
std::vector<RangedKey> model_table(MossHparams& h) {
    const std::string m = "stt.moss.";
    return {
        {m + "encoder.n_layers", &h.enc_n_layers, kPositiveCount},
        {m + "encoder.d_model", &h.enc_d_model, kSize},
        {m + "encoder.n_heads", &h.enc_n_heads, kPositiveCount},
        {m + "encoder.ffn_dim", &h.enc_ffn_dim, kSize},
        {m + "encoder.num_mel_bins", &h.enc_num_mel_bins, kSize},
        {m + "encoder.max_source_positions", &h.enc_max_source_positions, kOptionalSize},
        {m + "encoder.activation", &h.enc_activation},
        {m + "adaptor.input_dim", &h.adaptor_input_dim, kSize},
        {m + "audio_merge_size", &h.audio_merge_size, kOptionalSize},
        {m + "decoder.n_layers", &h.dec_n_layers, kPositiveCount},
        {m + "decoder.hidden_size", &h.dec_hidden, kSize},
        {m + "decoder.intermediate_size", &h.dec_intermediate, kSize},
        {m + "decoder.n_heads", &h.dec_n_heads, kPositiveCount},
        {m + "decoder.n_kv_heads", &h.dec_n_kv_heads, kPositiveCount},
        {m + "decoder.head_dim", &h.dec_head_dim, kSize},
        {m + "decoder.hidden_act", &h.dec_hidden_act},
        {m + "decoder.rms_norm_eps", &h.rms_norm_eps, kEpsilon},
        {m + "decoder.rope_theta", &h.rope_theta, kPositiveReal},
        {m + "decoder.max_position_embeddings", &h.max_position_embeddings, kSize},
        {m + "decoder.tie_word_embeddings", optional(&h.tie_word_embeddings, true)},
        {m + "decoder.vocab_size", &h.vocab_size, kSize},
        {m + "audio_token_id", &h.audio_token_id, kTokenId},
        {m + "audio_tokens_per_second", &h.audio_tokens_per_second, kTokenRate},
        {m + "time_marker_every_seconds", &h.time_marker_every_seconds, kOptionalSize},
        {m + "enable_time_marker", optional(&h.enable_time_marker, true)},
        {m + "prompt_prefix_tokens", &h.prompt_prefix_tokens, kTokenId, Stored::kSigned},
        {m + "prompt_suffix_tokens", &h.prompt_suffix_tokens, kTokenId, Stored::kSigned},
        {m + "digit_tokens", &h.digit_tokens, kTokenId, Stored::kSigned},
    };
}

// The rows point into f, as model_table's do into h, and are likewise used up within one
// read_ranged_keys call.
std::vector<RangedKey> frontend_table(MossFrontendKeys& f) {
    return frontend_key_rows(joined_rules({mel_frontend_rules("slaney"), frontend_window_rules()}), f);
}

// The prompt is built from these three arrays, so an empty one is refused here by name. The
// instruction's head and tail are not listed, because a file may lack them.
auralis_status check_token_lists(const MossHparams& h) {
    for (const auto& [name, list] :
         {std::pair{"prompt_prefix_tokens", &h.prompt_prefix_tokens},
          std::pair{"prompt_suffix_tokens", &h.prompt_suffix_tokens}, std::pair{"digit_tokens", &h.digit_tokens}}) {
        if (list->empty()) return refuse_load("moss: KV %s is an empty array", key(name).c_str());
    }
    return AURALIS_STATUS_OK;
}

// The instruction pieces come as a set: without both arrays, none of them.
auralis_status read_instruction(const gguf_context* meta, MossHparams& h) {
    if (auto s = read_ranged_keys(meta, kLogPrefix, {{key("prompt_instruction"), optional(&h.prompt_instruction, "")}});
        s) {
        return s;
    }
    // A failed read is not an error here: it only makes the set incomplete. Both arrays are tried
    // before deciding, and the range check on their elements runs only when both were read.
    const bool head =
        gguf_get_i32_array(meta, key("prompt_instruction_head_tokens").c_str(), h.instruction_head_tokens) == kGgufRead;
    const bool tail =
        gguf_get_i32_array(meta, key("prompt_instruction_tail_tokens").c_str(), h.instruction_tail_tokens) == kGgufRead;
    if (head && tail) {
        if (auto s = check_elements(kLogPrefix, "stt.moss.prompt_instruction_head_tokens", h.instruction_head_tokens,
                                    kTokenId);
            s) {
            return s;
        }
        return check_elements(kLogPrefix, "stt.moss.prompt_instruction_tail_tokens", h.instruction_tail_tokens,
                              kTokenId);
    }
    // One array may have been filled before the other failed. Clearing all three leaves no half
    // set behind, and the empty instruction makes moss_vocabulary_check answer false.
    h.prompt_instruction.clear();
    h.instruction_head_tokens.clear();
    h.instruction_tail_tokens.clear();
    return AURALIS_STATUS_OK;
}

// Runs after the ranged read, which gives the head count its positive range; the remainder below
// would otherwise divide by zero.
auralis_status check_encoder(const MossHparams& h) {
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("moss: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    if (h.enc_activation != "gelu") {
        return refuse_load("moss: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    }
    // The product is taken in 64 bits so that large file values cannot wrap into a false match.
    // With a merge of 4 and a hidden size of 1024, adaptor_input_dim must be 4096. The merge size
    // is tested for zero here because its key is optional.
    if (h.audio_merge_size <= 0 || int64_t{h.audio_merge_size} * h.dec_hidden != h.adaptor_input_dim) {
        return refuse_load("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", h.adaptor_input_dim,
                           h.dec_hidden, h.audio_merge_size);
    }
    // With the check above, this makes adaptor_input_dim equal to merge times d_model, the width
    // of a row of merged encoder frames.
    if (h.enc_d_model != h.dec_hidden) {
        return refuse_load(
            "moss: encoder d_model (%d) != decoder hidden_size (%d); the adaptor merges encoder frames of decoder "
            "width",
            h.enc_d_model, h.dec_hidden);
    }
    return AURALIS_STATUS_OK;
}

// Each key-value head serves a whole number of query heads: 16 heads over 8 key-value heads pass,
// 16 over 6 are refused. "silu" and "swish" are two names for the same function, so both are
// accepted.
auralis_status check_decoder(const MossHparams& h) {
    if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
        return refuse_load("moss: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
    }
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_load("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    }
    if (!h.tie_word_embeddings) {
        return refuse_load("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    return AURALIS_STATUS_OK;
}

// Compares front-end keys with encoder keys, so both tables must have been read. The mel bins the
// front end produces are the encoder's input rows, and the two counts must agree.
auralis_status check_prompt_and_frontend(const MossHparams& h) {
    if (h.frontend.type != "mel") return refuse_load("moss: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("moss: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate, kSampleRate);
    }
    if (h.frontend.num_mels != h.enc_num_mel_bins) {
        return refuse_load("moss: stt.frontend.num_mels (%d) != stt.moss.encoder.num_mel_bins (%d)",
                           h.frontend.num_mels, h.enc_num_mel_bins);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// The order matters: the relation checks divide and compare fields that the ranged reads fill. On
// failure h may be partly filled, so the caller must drop it.
auralis_status moss_hparams(const gguf_context* meta, MossHparams& h) {
    if (auto s = read_ranged_keys(meta, kLogPrefix, model_table(h)); s) return s;
    if (auto s = check_token_lists(h); s) return s;
    if (auto s = read_instruction(meta, h); s) return s;
    // One token for each decimal digit. An empty array has already been refused by
    // check_token_lists with its own message.
    if (h.digit_tokens.size() != 10) {
        return refuse_load("moss: stt.moss.digit_tokens must have 10 entries, got %zu", h.digit_tokens.size());
    }
    if (auto s = read_ranged_keys(meta, kLogPrefix, frontend_table(h.frontend)); s) return s;
    if (auto s = check_encoder(h); s) return s;
    if (auto s = check_decoder(h); s) return s;
    return check_prompt_and_frontend(h);
}

// The element ranges at read time know nothing of the vocabulary, so the upper bound is applied
// here. With a vocab_size of 1000, id 999 passes and 1000 is refused. Instruction arrays that were
// cleared are empty and pass.
auralis_status moss_check_token_ids(const MossHparams& h) {
    const char* rows = "stt.moss.decoder.vocab_size";
    if (auto s = check_id_below(kLogPrefix, "stt.moss.audio_token_id", h.audio_token_id, h.vocab_size, rows); s) {
        return s;
    }
    const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
        {"stt.moss.prompt_prefix_tokens", &h.prompt_prefix_tokens},
        {"stt.moss.prompt_suffix_tokens", &h.prompt_suffix_tokens},
        {"stt.moss.digit_tokens", &h.digit_tokens},
        {"stt.moss.prompt_instruction_head_tokens", &h.instruction_head_tokens},
        {"stt.moss.prompt_instruction_tail_tokens", &h.instruction_tail_tokens},
    };
    for (const auto& [name, ids] : arrays) {
        for (int32_t id : *ids) {
            if (auto s = check_id_below(kLogPrefix, name, id, h.vocab_size, rows); s) return s;
        }
    }
    return AURALIS_STATUS_OK;
}

// Zero or negative n_samples selects the default: 30 s at 16000 Hz is 480000 samples.
int32_t moss_chunk_samples(const MossHparams& h) {
    return h.frontend.n_samples > 0 ? h.frontend.n_samples : kDefaultChunkSeconds * h.frontend.sample_rate;
}

// The encoder halves the mel frames and the adaptor merges groups of them, hence 2 * hop * merge
// samples a token. With hop 160 and merge 4 that is 1280: 480000 samples give 375 tokens, 1281
// give 2, and a single sample gives 1.
int32_t moss_audio_token_count(const MossHparams& h, int64_t samples) {
    const int64_t divisor = int64_t{2} * h.frontend.hop_length * h.audio_merge_size;
    if (samples <= 0 || divisor <= 0) return 0;
    return int32_t((samples + divisor - 1) / divisor);
}

// Rounding up happens in each chunk, so the sum can exceed the count of the undivided clip. With
// 1280 samples a token and chunks of 1300, a clip of 2600 gives 2 + 2 = 4 tokens, not 3.
int32_t moss_clip_token_count(const MossHparams& h, int64_t samples) {
    const int64_t chunk = moss_chunk_samples(h);
    if (chunk <= 0) return 0;
    int64_t total = 0;
    // The last chunk counts only the samples left, not its padding. The offset and sum are 64-bit,
    // and the result is capped at INT32_MAX. Zero samples skip the loop and give 0.
    for (int64_t e = 0; e < samples; e += chunk) total += moss_audio_token_count(h, std::min(samples - e, chunk));
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace auralis::moss
