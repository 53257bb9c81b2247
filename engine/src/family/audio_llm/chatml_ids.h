// The token ids of the ChatML pieces the audio-LLM prompts are made of,
// looked up once at load.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "text/tokenizer.h"

namespace auralis {

struct ChatMlIds {
    int32_t im_start = -1;   // "<|im_start|>"
    int32_t im_end = -1;     // "<|im_end|>"
    int32_t nl = -1;         // "Ċ", the byte-level token of a line feed
    int32_t system = -1;     // "system"
    int32_t user = -1;       // "user"
    int32_t assistant = -1;  // "assistant"
};

// Finds the six pieces in this order; the first one the vocabulary lacks
// gives 4 after "<tag>: chat-template piece "<piece>" not in tokenizer".
auralis_status find_chatml_ids(const Tokenizer& vocabulary, const char* tag, ChatMlIds& ids);

}  // namespace auralis
