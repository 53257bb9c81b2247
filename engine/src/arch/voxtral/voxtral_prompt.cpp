/*
 * Turns a run's parameters into prompt tokens and decides whether they fit the context.
 * choose_prompt settles once on an instruction or a transcription, and encode_prompt then lays out
 * three lead tokens, the audio placeholders and a suffix. The segment lengths go back to the
 * caller, which needs them to place the audio rows during the prefill. The size checks count in
 * tokens, and check_audio_fits works from a sample count alone, so it can run before the encoder.
 */
#include "arch/voxtral/voxtral_prompt.h"

#include <algorithm>
#include <cstring>

#include "arch/voxtral/voxtral_windows.h"
#include "base/log.h"
#include "runtime/clip_refusals.h"
#include "text/prompt_budget.h"

namespace auralis::voxtral {

namespace {

// The tokens of the shortest prompt (an empty instruction) besides the audio.
constexpr int32_t kShortestPromptText = 4;

struct TargetName {
    const char* code;
    const char* name;
};

constexpr TargetName kTargetNames[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                                       {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// The match is exact and case-sensitive. A code outside the table is returned as it stands, so
// "sv" yields "Translate this to sv.".
std::string target_name(const char* code) {
    if (code == nullptr || code[0] == '\0') return "English";
    for (const TargetName& t : kTargetNames) {
        if (std::strcmp(t.code, code) == 0) return t.name;
    }
    return code;
}

// The three lead tokens are counted again as a literal in suffix_of and as kAudioStart in the run
// code; a fourth one here means changing both.
void begin_prompt(const VoxtralModel& model, int32_t n_audio, std::vector<int32_t>& tokens, int32_t& n_prefix) {
    tokens.clear();
    tokens.insert(tokens.end(), {model.bos_id, model.inst_id, model.begin_audio_id});
    n_prefix = 3;
    tokens.insert(tokens.end(), size_t(std::max(n_audio, 0)), model.hparams.audio_token_id);
}

// Valid once the last token is in place: 380 tokens with 375 of audio leave 380 - 3 - 375 = 2.
int32_t suffix_of(const std::vector<int32_t>& tokens, int32_t n_audio) { return int32_t(tokens.size()) - 3 - n_audio; }

}  // namespace

bool translate_instruction(const auralis_run_params* params, std::string& out) {
    if (params == nullptr) return false;
    if (params->task == AURALIS_TASK_TRANSLATE) {
        out = "Translate this to " + target_name(params->target_language) + ".";
        return true;
    }
    // An instruct run without prompt text falls through to false and so gets the transcription
    // prompt.
    if (params->task == AURALIS_TASK_INSTRUCT && params->prompt != nullptr) {
        out = params->prompt;
        return true;
    }
    return false;
}

auralis_status encode_language(const VoxtralModel& model, const char* language, int32_t n_audio,
                               std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix) {
    begin_prompt(model, n_audio, tokens, n_prefix);
    tokens.push_back(model.inst_end_id);
    if (language != nullptr && language[0] != '\0') {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> ids;
        // On failure tokens already holds the start of the prompt and n_suffix is not set, so the
        // caller must drop them.
        if (auto s = model.vocabulary.encode(text, ids); s) {
            engine_log(kLogError, "voxtral: failed to encode \"%s\"", text.c_str());
            return s;
        }
        tokens.insert(tokens.end(), ids.begin(), ids.end());
    }
    tokens.push_back(model.transcription_id);
    n_suffix = suffix_of(tokens, n_audio);
    return AURALIS_STATUS_OK;
}

auralis_status encode_instruction(const VoxtralModel& model, const std::string& instruction, int32_t n_audio,
                                  std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix) {
    begin_prompt(model, n_audio, tokens, n_prefix);
    std::vector<int32_t> ids;
    if (auto s = encode_checked(model.vocabulary, instruction, ids, "prompt"); s) {
        engine_log(kLogError, "voxtral: failed to encode instruction text");
        return s;
    }
    tokens.insert(tokens.end(), ids.begin(), ids.end());
    tokens.push_back(model.inst_end_id);
    n_suffix = suffix_of(tokens, n_audio);
    return AURALIS_STATUS_OK;
}

PromptChoice choose_prompt(const auralis_run_params* params) {
    PromptChoice choice;
    choice.instruction = translate_instruction(params, choice.text);
    // The pointer is borrowed from params, so the choice must not outlive that string.
    if (!choice.instruction && params != nullptr) choice.language = params->language;
    return choice;
}

auralis_status encode_prompt(const VoxtralModel& model, const PromptChoice& choice, int32_t n_audio,
                             std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix) {
    if (choice.instruction) return encode_instruction(model, choice.text, n_audio, tokens, n_prefix, n_suffix);
    return encode_language(model, choice.language, n_audio, tokens, n_prefix, n_suffix);
}

int32_t context_limit(const VoxtralModel& model, int32_t session_n_ctx) {
    const int32_t positions = model.hparams.max_position_embeddings;
    return session_n_ctx > 0 && session_n_ctx < positions ? session_n_ctx : positions;
}

auralis_status check_fits(int32_t T, int32_t n_audio, int32_t limit, const char* op, int32_t clip) {
    // The sum is 64-bit so that a huge T cannot wrap. With a limit of 8192, T = 7744 just fits and
    // 7745 is refused.
    const int64_t need = int64_t{T} + kGenerationReserve;
    if (need <= limit) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %d audio tokens + %d prompt exceed the %d-token context (need %lld incl. "
               "generation reserve). Shorten the audio (see auralis_capabilities.max_audio_ms) or split it into "
               "segments.",
               op, refused_input(clip).c_str(), n_audio, T - n_audio, limit, (long long)need);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status check_audio_fits(const VoxtralModel& model, int32_t n_samples, int32_t limit, const char* op,
                                int32_t clip) {
    // Whole windows are charged, so a clip of one sample costs as much as a full window.
    const int32_t N = window_count(model.hparams, n_samples) * audio_tokens_per_window(model.hparams);
    return check_fits(N + kShortestPromptText, N, limit, op, clip);
}

int32_t transcription_budget(int32_t T, int32_t n_audio, int32_t limit) {
    // With a limit of 2048, n_audio 1500 and T 1505, the wish is 1500 but 543 positions remain, so
    // the budget is 543.
    return std::max(std::min(std::max(kGenerationReserve, n_audio), limit - T), 0);
}

}  // namespace auralis::voxtral
