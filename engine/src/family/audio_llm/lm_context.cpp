/*
 * Does the arithmetic and checks that decide whether a vocabulary and a prompt fit a decoder. The
 * checks stop at the first mismatch, log it and return its status, while the budget function only
 * fills a record. The same output reserve goes into the reported budget and into the run-time
 * check, so the two agree.
 */
#include "family/audio_llm/lm_context.h"

#include <utility>

#include "base/log.h"
#include "base/saturating.h"
#include "runtime/clip_refusals.h"
#include "runtime/metadata_values.h"

namespace auralis {

void lm_context_budget(int32_t context_tokens, double ms_per_token, const LmKvShape& kv, ContextBudget& budget) {
    budget.present = true;
    budget.context_tokens = context_tokens;
    budget.prompt_tokens = kLmPromptOverheadTokens;
    budget.generation_reserve = kLmOutputReserveTokens;
    budget.ms_per_frame = ms_per_token;
    // Counts elements, not bytes; the 2 stands for one key and one value. With 28 layers, 8 heads
    // and a head size of 64 this gives 2 * 28 * 8 * 64 = 28672. The product saturates, so huge
    // metadata values cannot wrap to a small cost.
    budget.kv_elements_per_token = saturating_product({2, kv.n_layers, kv.n_kv_heads, kv.head_dim});
}

auralis_status lm_check_special_ids(const Tokenizer& vocabulary, int32_t rows, const char* rows_key, const char* tag) {
    const std::pair<const char*, int32_t> ids[] = {{"tokenizer.ggml.bos_token_id", vocabulary.bos_id},
                                                   {"tokenizer.ggml.eos_token_id", vocabulary.eos_id},
                                                   {"tokenizer.ggml.unknown_token_id", vocabulary.unknown_id}};
    // The first id that fails ends the loop, so at most one key is reported.
    for (const auto& [key, id] : ids) {
        if (auto s = check_id_below(tag, key, id, rows, rows_key); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status lm_check_vocabulary(const Tokenizer& vocabulary, int32_t decoder_vocab, const char* tag) {
    const int32_t tokens = int32_t(vocabulary.tokens.size());
    // The sizes must be equal, so that each id the decoder can choose has a token and each token
    // has a row in the decoder.
    if (tokens != decoder_vocab) {
        engine_log(kLogError, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", tag, tokens, decoder_vocab);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // A negative id means the key was absent.
    if (vocabulary.eos_id < 0) {
        engine_log(kLogError, "%s: GGUF tokenizer has no eos_token_id", tag);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status lm_check_fits(int32_t n_ctx, int32_t audio, int32_t prompt, const char* op, int32_t clip,
                             const char* advice) {
    // Widened to 64 bits so that large counts cannot overflow and appear to fit. 1000 audio and 48
    // prompt tokens need 1304 with the reserve: a context of 1304 passes, 1303 is refused.
    const int64_t need = int64_t{audio} + prompt + kLmOutputReserveTokens;
    if (n_ctx >= need) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
               "context (need %lld). %s",
               op, refused_input(clip).c_str(), audio, prompt, n_ctx, (long long)need, advice);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

}  // namespace auralis
