/*
 * Turns model predictions into output tokens until end-of-stream or the last audio position,
 * either one position per pass or by checking a run of drafted tokens in a single pass. In both
 * loops `last` is the newest token, not yet fed, and `cur` is the position it will be fed at. Both
 * read the first token from the back of `output`, which must therefore not be empty.
 */
#include "arch/voxtral_realtime/voxtral_realtime_decode.h"

#include <algorithm>
#include <unordered_map>

namespace auralis::voxtral_realtime {

namespace {

// The committed tokens of every position from 0 and, for each token, the
// last position it was committed at.
class CommittedSequence {
public:
    CommittedSequence(const std::vector<int32_t>& prompt, size_t reserve) : tokens_(prompt) {
        last_at_.reserve(reserve);
        // Ascending order lets a later occurrence overwrite an earlier one.
        for (size_t p = 0; p < prompt.size(); ++p) last_at_[prompt[p]] = int32_t(p);
    }

    void append(int32_t token) { tokens_.push_back(token); }
    void note(int32_t token, int32_t position) { last_at_[token] = position; }
    int32_t size() const { return int32_t(tokens_.size()); }
    int32_t back() const { return tokens_.back(); }

    // K tokens that followed the last occurrence of `token`, the filler
    // where there are none.
    std::vector<int32_t> draft(int32_t token, int32_t K, int32_t filler) const {
        const auto found = last_at_.find(token);
        const int64_t p = found != last_at_.end() ? found->second : -1;
        std::vector<int32_t> out(size_t(K), filler);
        // Slots that would read past the committed tokens keep the filler. With tokens 5 7 9 5,
        // token 5 noted at 0 and K = 4, the draft is 7 9 5 and one filler.
        for (int32_t k = 0; k < K && p >= 0; ++k) {
            if (p + 1 + k < int64_t(tokens_.size())) out[size_t(k)] = tokens_[size_t(p + 1 + k)];
        }
        return out;
    }

private:
    std::vector<int32_t> tokens_;
    std::unordered_map<int32_t, int32_t> last_at_;
};

// Leading drafts the predictions confirm whose own prediction still lies
// within the audio.
int32_t accepted(const std::vector<int32_t>& draft, const std::vector<int32_t>& pred, int32_t cur, int32_t n_audio) {
    // Confirming draft n makes the prediction for position cur + 2 + n usable, hence the bound.
    // Draft 7 9 5 against predictions 7 9 4 8 gives 2, but with cur 10 and n_audio 12 it gives 1.
    int32_t n = 0;
    while (n < int32_t(draft.size()) && pred[size_t(n)] == draft[size_t(n)] && int64_t{cur} + 2 + n <= n_audio) ++n;
    return n;
}

}  // namespace

auralis_status greedy_decode(int32_t n_prompt, const DecodeLimits& limits, const GreedyStepFn& step,
                             const AbortFn& aborted, std::vector<int32_t>& output) {
    int32_t last = output.back(), cur = n_prompt;
    while (last != limits.eos_id && cur < limits.n_audio) {
        if (aborted()) return AURALIS_STATUS_ABORTED;
        // A step that succeeds without storing a prediction ends the decode.
        int32_t next = limits.eos_id;
        if (auto s = step(last, cur, next); s) return s;
        ++cur;
        if (next == limits.eos_id) break;
        output.push_back(next);
        last = next;
    }
    return AURALIS_STATUS_OK;
}

auralis_status speculative_decode(const std::vector<int32_t>& prompt, int32_t K, const DecodeLimits& limits,
                                  const VerifyPassFn& verify, const AbortFn& aborted, std::vector<int32_t>& output) {
    CommittedSequence sequence(prompt, size_t(std::max(limits.n_audio, 0)));
    sequence.append(output.back());
    int32_t last = output.back(), cur = int32_t(prompt.size());
    // One entry for the last token and one for each of the K drafts.
    std::vector<int32_t> ids(size_t(K) + 1), pred(size_t(K) + 1);
    bool ended = false;
    while (!ended && last != limits.eos_id && cur < limits.n_audio) {
        if (aborted()) return AURALIS_STATUS_ABORTED;
        const std::vector<int32_t> draft = sequence.draft(last, K, limits.filler);
        ids[0] = last;
        std::copy(draft.begin(), draft.end(), ids.begin() + 1);
        if (auto s = verify(ids, cur, pred); s) return s;
        const int32_t n_acc = accepted(draft, pred, cur, limits.n_audio);
        int32_t committed = 0;
        // Runs one past the accepted drafts: pred[n_acc] follows only confirmed tokens, so it is
        // valid even where the draft missed, and a pass without hits still gains one token.
        for (int32_t j = 0; j <= n_acc; ++j) {
            const int32_t position = cur + 1 + j;
            if (position > limits.n_audio) break;
            if (pred[size_t(j)] == limits.eos_id) {
                ended = true;
                break;
            }
            sequence.append(pred[size_t(j)]);
            output.push_back(pred[size_t(j)]);
            sequence.note(pred[size_t(j)], position);
            ++committed;
        }
        sequence.note(last, cur);
        if (committed == 0) break;
        last = sequence.back();
        // The index of the last token is its position. From cur 10 with two drafts accepted,
        // positions 11 to 13 are committed and the next pass starts at 13, feeding the missed
        // draft's position again with the right token.
        cur = sequence.size() - 1;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral_realtime
