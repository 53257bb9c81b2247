/*
 * Builds the token ids of a run's prompt and checks that they fit the context.
 * funasr_nano_instruction composes the text of the user turn, funasr_nano_chatml_tokens turns text
 * and markers into ids, and funasr_nano_build_prompt puts the audio placeholders between prefix
 * and closing. The audio token count is needed beforehand and can be had from the sample count
 * through funasr_nano_clip_audio_tokens. funasr_nano_fitted_prompt adds the length check against a
 * limit such as the one funasr_nano_context_limit gives.
 */
#include "arch/funasr_nano/funasr_nano_prompt.h"

#include <algorithm>
#include <string_view>

#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "blocks/frontend/kaldi_fbank.h"
#include "family/audio_llm/lm_context.h"

namespace auralis::funasr_nano {

namespace {

constexpr const char* kHotwordHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";
constexpr const char* kSystemTurn = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* kAssistantOpening = "<|im_end|>\n<|im_start|>assistant\n";

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>";

struct Marker {
    std::string_view text;
    int32_t id;
};

// Encodes into a separate vector and appends only on success, so a failing piece adds nothing to
// ids. Empty text, as between two adjacent markers, is skipped without a tokenizer call.
auralis_status append_encoded(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& ids) {
    if (text.empty()) return AURALIS_STATUS_OK;
    std::vector<int32_t> piece;
    const auralis_status status = tokenizer.encode(text, piece);
    if (status == AURALIS_STATUS_OK) ids.insert(ids.end(), piece.begin(), piece.end());
    return status;
}

}  // namespace

bool funasr_nano_itn_enabled(const FunAsrNanoModel& model, const auralis_run_params* params) {
    if (params != nullptr && params->itn == 1) return false;
    if (params != nullptr && params->itn == 2) return true;
    return model.variant == kMultilingualVariant;
}

std::string funasr_nano_instruction(const std::string& hotwords, const char* language, bool itn) {
    std::string text = hotwords;
    if (language != nullptr && language[0] != '\0') {
        text += "语音转写成";
        text += language;
    } else {
        text += "语音转写";
    }
    if (!itn) text += "，不进行文本规整";
    text += "：";
    return text;
}

auralis_status funasr_nano_hotword_context(const Tokenizer& tokenizer, const auralis_run_params* params, int32_t budget,
                                           const char* tag, PromptTokens& out) {
    out = PromptTokens{};
    if (params == nullptr) return AURALIS_STATUS_OK;
    // The header ends in an open bracket, the terms are joined by ", " and the last string closes
    // the bracket, so the header and the closing have to change together.
    const VocabularyStyle style{kHotwordHeader, ", ", "]\n"};
    return build_prompt_tokens(tokenizer, collect_vocabulary(*params), style, "", std::max(budget, 0), tag, out);
}

// Looks for the nearest marker from the cursor, encodes the text before it, appends the marker's
// id and goes on behind it. For the assistant opening, the end marker at 0 is taken first and the
// cursor moves to 10; the newline is encoded, the start marker at 11 moves the cursor to 23, and
// "assistant\n" is encoded as the rest.
auralis_status funasr_nano_chatml_tokens(const Tokenizer& tokenizer, const ChatMlIds& chat, const std::string& text,
                                         std::vector<int32_t>& ids) {
    const Marker markers[2] = {{kImStart, chat.im_start}, {kImEnd, chat.im_end}};
    const std::string_view all(text);
    size_t cursor = 0;
    for (;;) {
        const Marker* next = nullptr;
        size_t found = std::string_view::npos;
        for (const Marker& marker : markers) {
            const size_t at = all.find(marker.text, cursor);
            // npos is the largest size_t, so a marker that does not occur never wins, and next
            // stays null when neither is left.
            if (at < found) {
                found = at;
                next = &marker;
            }
        }
        if (next == nullptr) return append_encoded(tokenizer, all.substr(cursor), ids);
        if (auto s = append_encoded(tokenizer, all.substr(cursor, found - cursor), ids); s) return s;
        ids.push_back(next->id);
        cursor = found + next->text.size();
    }
}

auralis_status funasr_nano_build_prompt(const Tokenizer& tokenizer, const ChatMlIds& chat, const std::string& hotwords,
                                        const char* language, bool itn, int32_t T_audio, std::vector<int32_t>& ids,
                                        int32_t& prefix_len) {
    ids.clear();
    prefix_len = 0;
    if (language != nullptr && language[0] != '\0') {
        std::vector<int32_t> unused;
        // Only the status matters here. The language becomes part of the text that
        // funasr_nano_chatml_tokens scans, where a marker inside it would turn into a control id,
        // so it is tested alone first.
        if (auto s = encode_checked(tokenizer, language, unused, "language"); s) return s;
    }
    const std::string prefix = std::string(kSystemTurn) + funasr_nano_instruction(hotwords, language, itn);
    if (auto s = funasr_nano_chatml_tokens(tokenizer, chat, prefix, ids); s) return s;
    // Taken before the placeholders go in, so it is the index of the first audio position. With 30
    // prefix ids and T_audio 100, the audio fills 30 to 129 and the closing starts at 130.
    prefix_len = int32_t(ids.size());
    ids.insert(ids.end(), size_t(std::max(T_audio, 0)), 0);
    return funasr_nano_chatml_tokens(tokenizer, chat, kAssistantOpening, ids);
}

int32_t funasr_nano_clip_audio_tokens(const FunAsrNanoModel& model, int32_t n_samples) {
    // Reads *model.fbank, so the model must be fully loaded. A negative count is taken as 0 before
    // the cast, which would otherwise make it a huge size.
    const int32_t rows = kaldi_fbank_rows(*model.fbank, size_t(std::max(n_samples, 0)));
    return funasr_nano_audio_tokens(rows, model.hparams.adaptor.use_low_frame_rate);
}

auralis_status funasr_nano_fitted_prompt(const FunAsrNanoModel& model, const std::string& hotwords,
                                         const char* language, bool itn, int32_t T_audio, int32_t limit, const char* op,
                                         int32_t clip, std::vector<int32_t>& ids, int32_t& prefix_len) {
    if (auto s =
            funasr_nano_build_prompt(model.vocabulary, model.chat, hotwords, language, itn, T_audio, ids, prefix_len);
        s) {
        return s;
    }
    // Audio and text are passed apart: 140 ids with 100 audio tokens leave 40 of text.
    return lm_check_fits(limit, T_audio, int32_t(ids.size()) - T_audio, op, clip);
}

int32_t funasr_nano_context_limit(const FunAsrNanoSession& session, const FunAsrNanoModel& model) {
    const int32_t positions = model.hparams.decoder.max_position_embeddings;
    // An n_ctx of 0 or less sets no cap. With 40960 positions, a cap of 4096 gives 4096 and one of
    // 50000 gives 40960.
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

}  // namespace auralis::funasr_nano
