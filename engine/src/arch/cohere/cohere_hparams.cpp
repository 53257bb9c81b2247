/*
 * Reads the model's metadata into CohereHparams through a table of key, destination and range,
 * checks the values against each other, and converts them to the geometry the family's graphs use.
 * The vocabulary size and token ids are not read here: the loader takes them from the tokenizer
 * between hparams and geometry.
 */
#include "arch/cohere/cohere_hparams.h"

#include "family/encdec/encdec_geometry.h"
#include "runtime/metadata_values.h"

namespace auralis::cohere {

namespace {

// The entries point into hp, so hp must outlive the table; reading the keys writes straight into
// its fields.
std::vector<RangedKey> key_table(CohereHparams& hp) {
    const std::string dec = "stt.cohere.decoder.";
    return joined_tables({
        encoder_key_table("stt.cohere.encoder.", true, kPositiveCount, hp.encoder),
        {
            {dec + "n_layers", &hp.dec_n_layers, kPositiveCount},
            {dec + "hidden_size", &hp.dec_hidden_size, kSize},
            {dec + "n_heads", &hp.dec_n_heads, kPositiveCount},
            {dec + "inner_size", &hp.dec_inner_size, kSize},
            {dec + "max_seq_len", &hp.dec_max_seq_len, kSize},
            {dec + "activation", &hp.activation},
            {"stt.cohere.decoder_start_token_id", &hp.decoder_start_token_id, kTokenId},
            {"stt.cohere.head.log_softmax", optional(&hp.log_softmax, true)},
            {"stt.cohere.head.tied_weights", optional(&hp.tied_weights, true)},
        },
        frontend_key_table(hp.frontend),
    });
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, CohereHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A non-zero status is a failure and returns at once. The checks that compare fields run after
    // this read, on values already held to their ranges.
    if (auto s = read_ranged_keys(ctx, kTag, key_table(hp)); s) return s;
    if (auto s = check_encoder_keys(hp.encoder, kTag); s) return s;
    if (auto s = check_decoder_heads(hp.dec_hidden_size, hp.dec_n_heads, "hidden", kTag); s) return s;
    if (auto s = check_activation(hp.activation, kTag); s) return s;
    return check_frontend_keys(hp.frontend, kTag);
}

EncDecHparams geometry(const CohereHparams& hp) {
    EncDecHparams g = decoder_geometry(
        hp.encoder, hp.frontend, kTag,
        {hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_inner_size, hp.dec_max_seq_len}, hp.activation);
    g.log_softmax = hp.log_softmax;
    // These two fields still hold -1 and 0 until the loader has copied them from the tokenizer, so
    // geometry must be called after that.
    g.eos_id = hp.eos_id;
    g.vocab_size = hp.vocab_size;
    return g;
}

}  // namespace auralis::cohere
