#include "arch/cohere/cohere_hparams.h"

#include "base/gguf_readers.h"
#include "family/encdec/encdec_geometry.h"

namespace auralis::cohere {

namespace {

auralis_status read_keys(const gguf_context* ctx, CohereHparams& hp) {
    if (auto s = read_encoder_keys(ctx, "stt.cohere.encoder.", kTag, true, hp.encoder); s) return s;
    const std::pair<const char*, int32_t*> decoder[] = {
        {"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
        {"stt.cohere.decoder.hidden_size", &hp.dec_hidden_size},
        {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
        {"stt.cohere.decoder.inner_size", &hp.dec_inner_size},
        {"stt.cohere.decoder.max_seq_len", &hp.dec_max_seq_len},
    };
    for (const auto& [key, field] : decoder) {
        if (auto s = read_count(ctx, key, kTag, *field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.cohere.decoder.activation", kTag, hp.activation); s) return s;
    if (auto s = read_count(ctx, "stt.cohere.decoder_start_token_id", kTag, hp.decoder_start_token_id); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.cohere.head.log_softmax", kTag, true, hp.log_softmax); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.cohere.head.tied_weights", kTag, true, hp.tied_weights); s) return s;
    return read_frontend_keys(ctx, kTag, hp.frontend);
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, CohereHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_keys(ctx, hp); s) return s;
    if (auto s = check_encoder_keys(hp.encoder, kTag); s) return s;
    if (auto s = check_decoder_geometry(
            {hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_inner_size, hp.dec_max_seq_len},
            hp.dec_hidden_size, hp.dec_n_heads, "hidden", kTag);
        s) {
        return s;
    }
    if (auto s = check_activation(hp.activation, kTag); s) return s;
    return check_frontend_keys(hp.frontend, kTag);
}

EncDecHparams geometry(const CohereHparams& hp) {
    EncDecHparams g = decoder_geometry(
        hp.encoder, hp.frontend, kTag,
        {hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_inner_size, hp.dec_max_seq_len}, hp.activation);
    g.log_softmax = hp.log_softmax;
    g.eos_id = hp.eos_id;
    g.vocab_size = hp.vocab_size;
    return g;
}

}  // namespace auralis::cohere
