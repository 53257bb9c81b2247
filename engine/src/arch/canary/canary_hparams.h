// The hyper-parameters of a Canary speech model as its file states them
// (stt.canary.*, stt.translation.pairs and stt.frontend.*): the encoder and
// decoder geometry, the prompt format, the seventeen special token ids, the
// per-language sub-tokenizer table and the language token table; their
// checks; and the geometry the encoder-decoder family builds from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "family/encdec/encdec_hparams.h"
#include "family/encdec/encdec_records.h"
#include "gguf.h"

namespace auralis::canary {

inline constexpr const char* kTag = "canary";

// Token ids of the prompt's special tokens; -1: the model has none.
struct SpecialIds {
    int32_t startoftranscript = -1;
    int32_t startofcontext = -1;
    int32_t endoftext = -1;
    int32_t pad = -1;
    int32_t nospeech = -1;
    int32_t pnc = -1;
    int32_t nopnc = -1;
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
};

struct CanaryHparams {
    EncoderKeys encoder;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;  // rows of the position table, the longest decoder context
    int32_t vocab_size = 0;
    std::string activation;
    bool pre_ln = true;                       // read; the decoder is always pre-norm
    bool learn_positional_encodings = false;  // read; positions always come from the table
    bool encoder_decoder_proj = false;        // the encoder output is projected to the decoder width
    std::string prompt_format;                // "canary" or "canary2"
    bool single_sp = false;                   // one SentencePiece model for every language
    // Without single_sp, language i owns the ids lang_offsets[i] ..
    // lang_offsets[i] + lang_sizes[i] - 1; empty when the file's lists do not
    // form a table.
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    SpecialIds special;
    // The language token table: codes in file order, with their token ids.
    std::vector<std::string> lang_list;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs;  // "de>en"; empty allows every pair
    FrontendKeys frontend;
};

// Reads every key and runs the checks in order; 4 after the first refusal's
// message, 1 without a context. Token ids outside 0 .. vocab_size - 1 (other
// than -1) are refused: the decoder would gather an embedding row out of range.
auralis_status hparams(const gguf_context* ctx, CanaryHparams& hp);

// The model has a tokenizer for a transcript prefix of this format.
bool prefix_tokenizer(const CanaryHparams& hp);

// The geometry of the family's graphs.
EncDecHparams geometry(const CanaryHparams& hp);

}  // namespace auralis::canary
