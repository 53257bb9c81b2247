/*
 * Builds the token sequence the decoder reads for one clip and decides whether it fits the
 * context. The audio block is laid out first, with digits between runs of placeholders, then
 * framed by prefix and suffix while the placeholder indices are shifted to match. Hotwords change
 * the suffix alone, so the audio positions stay valid when it is swapped. Those positions later
 * decide which decoder rows take audio embeddings.
 */
#include "arch/moss/moss_prompt.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "runtime/clip_refusals.h"
#include "text/prompt_budget.h"

namespace auralis::moss {

namespace {

constexpr const char* kChineseHeader = "热词提示：";
constexpr const char* kEnglishHeader = " Hotwords: ";

// One token per decimal digit, so 15 gives the tokens for 1 and 5. The value must not be negative:
// a minus sign would index outside digit_tokens.
void append_digits(const MossHparams& h, int64_t value, std::vector<int32_t>& block) {
    for (char c : std::to_string(value)) block.push_back(h.digit_tokens[size_t(c - '0')]);
}

// A CJK lead byte among the instruction's bytes before its last two.
bool chinese_instruction(const std::string& text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // As UTF-8 lead bytes these open the three-byte characters U+4000 to U+9FFF.
        if (byte >= 0xE4 && byte <= 0xE9) return true;
    }
    return false;
}

}  // namespace

void moss_audio_placeholders(const MossHparams& h, int32_t n, std::vector<int32_t>& block,
                             std::vector<int32_t>& slots) {
    for (int32_t i = 0; i < n; ++i) {
        slots.push_back(int32_t(block.size()));
        block.push_back(h.audio_token_id);
    }
}

void moss_audio_slots(const MossHparams& h, int32_t T_enc, std::vector<int32_t>& block, std::vector<int32_t>& slots) {
    block.clear();
    slots.clear();
    const int64_t every = h.time_marker_every_seconds;
    const double rate = double(h.audio_tokens_per_second);
    const int64_t per_interval = every > 0 ? int64_t(double(every) * rate) : 0;
    int64_t placed = 0;
    // per_interval is tested before the division by rate, so a rate of 0 gives a block without
    // markers.
    if (h.enable_time_marker && T_enc > 0 && every > 0 && per_interval >= 1) {
        const int64_t seconds = int64_t(double(T_enc) / rate);
        for (int64_t g = every; g <= seconds; g += every) {
            // With a marker every 5 s at 12.5 tokens per second, per_interval is 62: 150 audio
            // tokens become 62 placeholders, "5", 62 more, "10", then the last 26.
            const int64_t until = std::min<int64_t>((g / every) * per_interval, T_enc);
            moss_audio_placeholders(h, int32_t(until - placed), block, slots);
            placed = std::max(placed, until);
            append_digits(h, g, block);
        }
    }
    moss_audio_placeholders(h, int32_t(T_enc - placed), block, slots);
}

void moss_prompt_tokens(const MossHparams& h, int32_t T_enc, std::vector<int32_t>& ids,
                        std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix) {
    std::vector<int32_t> block, slots;
    moss_audio_slots(h, T_enc, block, slots);
    ids = h.prompt_prefix_tokens;
    const int32_t start = int32_t(ids.size());
    ids.insert(ids.end(), block.begin(), block.end());
    const std::vector<int32_t>& tail = suffix != nullptr ? *suffix : h.prompt_suffix_tokens;
    ids.insert(ids.end(), tail.begin(), tail.end());
    audio_positions.clear();
    // Slots count from the block's start, so the prefix length turns them into prompt indices.
    for (int32_t s : slots) audio_positions.push_back(start + s);
}

auralis_status moss_check_prompt_fits(int32_t T, int32_t n_ctx, const char* op, int32_t clip) {
    // Summed in 64 bits so that a huge T can't wrap. With a 4096-token context, 3840 prompt tokens
    // pass and 3841 are refused.
    if (int64_t{T} + kGenerationReserve <= n_ctx) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s too long — %d prompt + %d generation exceed the %d-token context.", op,
               refused_input(clip).c_str(), T, kGenerationReserve, n_ctx);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status moss_check_clip_fits(const MossHparams& h, int32_t n_samples, int32_t n_ctx, const char* op,
                                    int32_t clip) {
    std::vector<int32_t> ids, audio_positions;
    moss_prompt_tokens(h, moss_clip_token_count(h, n_samples), ids, audio_positions);
    return moss_check_prompt_fits(int32_t(ids.size()), n_ctx, op, clip);
}

auralis_status moss_hotword_prompt(const MossModel& model, const auralis_run_params* params, int32_t budget,
                                   std::vector<int32_t>& suffix, int32_t& n_kept) {
    const MossHparams& h = model.hparams;
    suffix = h.prompt_suffix_tokens;
    n_kept = 0;
    if (params == nullptr) return AURALIS_STATUS_OK;
    const std::vector<std::string> terms = collect_vocabulary(*params);
    if (terms.empty()) return AURALIS_STATUS_OK;
    const VocabularyStyle style{chinese_instruction(h.prompt_instruction) ? kChineseHeader : kEnglishHeader, ", ", ""};
    PromptTokens kept;
    if (auto s = build_prompt_tokens(model.vocabulary, terms, style, "", budget, kRunPrefix, kept); s) return s;
    n_kept = int32_t(kept.vocab_ids.size() + kept.context_ids.size());
    if (kept.n_terms_kept == 0) return AURALIS_STATUS_OK;
    std::vector<int32_t> encoded;
    // Instruction and hotword line are encoded as one string, since a token may span the join.
    // Until this succeeds, suffix still holds the default.
    if (auto s = model.vocabulary.encode(h.prompt_instruction + kept.vocab_text, encoded); s) return s;
    suffix = h.instruction_head_tokens;
    suffix.insert(suffix.end(), encoded.begin(), encoded.end());
    suffix.insert(suffix.end(), h.instruction_tail_tokens.begin(), h.instruction_tail_tokens.end());
    return AURALIS_STATUS_OK;
}

MossDecoderInputs moss_decoder_inputs(int32_t T, int32_t hidden, const std::vector<int32_t>& audio_positions,
                                      const std::vector<float>& audio_embeddings) {
    MossDecoderInputs in;
    in.audio_dense.assign(size_t(T) * size_t(hidden), 0.0f);
    in.keep_mask.assign(size_t(T), 1.0f);
    for (size_t j = 0; j < audio_positions.size(); ++j) {
        const size_t p = size_t(audio_positions[j]);
        in.keep_mask[p] = 0.0f;
        // Row j goes to prompt row p: with hidden 4, j 1 and p 7, floats 4 to 7 land at 28 to 31.
        // audio_embeddings must hold a row for each position.
        std::copy_n(audio_embeddings.begin() + int64_t(j) * hidden, hidden,
                    in.audio_dense.begin() + int64_t(p) * hidden);
    }
    return in;
}

}  // namespace auralis::moss
