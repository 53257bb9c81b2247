#include "text/control_tokens.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace auralis {

namespace {

bool written_like_special_token(std::string_view piece) {
    return piece.size() >= 4 && piece[1] == '|' && piece[piece.size() - 2] == '|';
}

// The bracketed piece that starts at i, or an empty view when there is no
// closing byte within reach.
std::string_view candidate_piece(std::string_view text, size_t i) {
    const char closing = text[i] == '<' ? '>' : ']';
    const size_t last = std::min(text.size(), i + kMaxControlPieceBytes);
    for (size_t j = i + 1; j < last; ++j) {
        if (text[j] == closing) return text.substr(i, j - i + 1);
    }
    return {};
}

}  // namespace

auralis_status check_control_tokens(const Tokenizer& tokenizer, std::string_view text, const char* name) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<' && text[i] != '[') continue;
        const std::string_view piece = candidate_piece(text, i);
        if (piece.empty()) continue;
        const int32_t id = tokenizer.token_id(piece);
        if (id < 0) continue;
        const bool refused = written_like_special_token(piece) || tokenizer.is_control(id) || id == tokenizer.bos_id ||
                             id == tokenizer.eos_id;
        if (refused) {
            const std::string shown(piece);
            engine_log(
                kLogError,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text", name,
                shown.c_str(), id);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
