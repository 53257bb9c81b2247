/*
 * Tokenizes the two fixed halves of the prompt once at load, then assembles and measures prompts
 * from them for each clip. The chat token ids and the vocabulary must be in place before
 * canary_qwen_chat_prompt runs. Later calls only read the stored halves.
 */
#include "arch/canary_qwen/canary_qwen_prompt.h"

#include <string_view>
#include <vector>

#include "base/log.h"
#include "blocks/decoding/generation_budget.h"
#include "family/audio_llm/lm_context.h"

namespace auralis::canary_qwen {

namespace {

// The ChatML markers are absent from these texts because they are added as ids. Spaces and line
// feeds count: changing them changes the tokens the model sees.
constexpr std::string_view kUserTurn = "user\nTranscribe the following: ";
constexpr std::string_view kLineFeed = "\n";
constexpr std::string_view kAssistantTurn = "assistant\n";

auralis_status append_encoded(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& ids) {
    std::vector<int32_t> encoded;
    const auralis_status status = tokenizer.encode(text, encoded);
    // Appends even when the encoder reports an error, so callers must stop on the status and not
    // use the ids.
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    return status;
}

}  // namespace

auralis_status canary_qwen_chat_prompt(CanaryQwenModel& model) {
    const Tokenizer& tokenizer = model.vocabulary;
    if (!tokenizer.can_encode()) {
        engine_log(kLogError,
                   "canary_qwen: tokenizer has no BPE encoder \u2014 cannot tokenize chat template at load time");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // assign drops any earlier content, so a second call would not double the prompt.
    model.prefix_ids.assign(1, model.chat.im_start);
    if (auto s = append_encoded(tokenizer, kUserTurn, model.prefix_ids); s) {
        engine_log(kLogError, "canary_qwen: prefix BPE encode failed");
        return s;
    }
    model.suffix_ids.assign(1, model.chat.im_end);
    if (auto s = append_encoded(tokenizer, kLineFeed, model.suffix_ids); s) return s;
    model.suffix_ids.push_back(model.chat.im_start);
    return append_encoded(tokenizer, kAssistantTurn, model.suffix_ids);
}

std::vector<int32_t> prompt_ids(const CanaryQwenModel& model, int32_t n_audio) {
    std::vector<int32_t> ids = model.prefix_ids;
    // A 7-token prefix, 100 frames and a 5-token suffix give 112 ids, with placeholders at
    // positions 7 to 106. n_audio must not be negative, as the cast would make it huge.
    ids.insert(ids.end(), size_t(n_audio), model.hparams.audio_locator_id);
    ids.insert(ids.end(), model.suffix_ids.begin(), model.suffix_ids.end());
    return ids;
}

int32_t context_size(const CanaryQwenSession& session, const CanaryQwenModel& model) {
    const int32_t positions = model.hparams.decoder.max_position_embeddings;
    // A cap of 1000 against 4096 positions gives 1000; a cap of 0 or of 5000 gives 4096.
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

int32_t prompt_tokens(const CanaryQwenModel& model) {
    return int32_t(model.prefix_ids.size() + model.suffix_ids.size());
}

auralis_status check_clip_fits(const CanaryQwenModel& model, int32_t n_samples, int32_t n_ctx, const char* op,
                               int32_t clip) {
    const int32_t frames = int32_t(model.frontend->output_frames(size_t(n_samples), 0));
    // A clip too short for one frame is not refused here; it goes on to the front end.
    if (frames <= 0) return AURALIS_STATUS_OK;
    const int32_t span = subsampled_length(frames, model.hparams.encoder.subsampling_factor);
    return lm_check_fits(n_ctx, span, prompt_tokens(model), op, clip);
}

}  // namespace auralis::canary_qwen
