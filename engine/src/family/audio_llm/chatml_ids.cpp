/*
 * Resolves the ChatML pieces to token ids in one table walk that writes straight into the caller's
 * record.
 */
#include "family/audio_llm/chatml_ids.h"

#include "base/log.h"

namespace auralis {

auralis_status find_chatml_ids(const Tokenizer& vocabulary, const char* tag, ChatMlIds& ids) {
    const struct {
        const char* piece;
        int32_t* id;
    } pieces[] = {{"<|im_start|>", &ids.im_start}, {"<|im_end|>", &ids.im_end}, {"\xC4\x8A", &ids.nl},
                  {"system", &ids.system},         {"user", &ids.user},         {"assistant", &ids.assistant}};
    // A failed lookup leaves the pieces before it resolved, its own id negative and the later ones
    // as the caller passed them.
    for (const auto& [piece, id] : pieces) {
        *id = vocabulary.token_id(piece);
        if (*id < 0) {
            engine_log(kLogError, "%s: chat-template piece \"%s\" not in tokenizer", tag, piece);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
