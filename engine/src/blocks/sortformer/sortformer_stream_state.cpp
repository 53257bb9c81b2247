/*
 * Moves encoder frames through a stream's memory: a chunk's own frames enter the FIFO, the oldest
 * pass on to the speaker cache, and an overfull cache is compressed. Embeddings and predictions
 * lie in parallel row arrays that must grow and shrink together, except that the cache goes
 * without predictions until its first compression. A reset must come before the first update,
 * because it sizes the silence mean.
 */
#include "blocks/sortformer/sortformer_stream_state.h"

#include <algorithm>

#include "blocks/sortformer/sortformer_compression.h"

namespace auralis {

namespace {

void append_rows(std::vector<float>& to, const float* from, int32_t first, int32_t count, int32_t width) {
    const float* begin = from + size_t(first) * size_t(width);
    to.insert(to.end(), begin, begin + size_t(count) * size_t(width));
}

void drop_front_rows(std::vector<float>& rows, int32_t count, int32_t width) {
    rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(size_t(count) * size_t(width)));
}

}  // namespace

void sortformer_stream_reset(SortformerStreamState* st, int32_t e) {
    st->spkcache_embs.clear();
    st->spkcache_preds.clear();
    st->spkcache_frames = 0;
    st->spkcache_preds_valid = false;
    st->fifo_embs.clear();
    st->fifo_preds.clear();
    st->fifo_frames = 0;
    st->silence_mean.assign(size_t(std::max(e, 0)), 0.0f);
    st->silence_count = 0;
    st->out_preds.clear();
    st->out_frames = 0;
    st->compress_count = 0;
}

void sortformer_update_silence_mean(SortformerStreamState* st, float threshold, const float* embs, const float* preds,
                                    int32_t k, int32_t s, int32_t e) {
    std::vector<double> sum(size_t(e), 0.0);
    int64_t silent = 0;
    for (int32_t r = 0; r < k; ++r) {
        float total = 0.0f;
        for (int32_t j = 0; j < s; ++j) total += preds[size_t(r) * size_t(s) + size_t(j)];
        // Written as a negation so that a row whose total is NaN is skipped and cannot spoil the
        // mean.
        if (!(total < threshold)) continue;
        ++silent;
        for (int32_t i = 0; i < e; ++i) sum[size_t(i)] += embs[size_t(r) * size_t(e) + size_t(i)];
    }
    if (silent == 0) return;
    const double count = double(st->silence_count);
    for (int32_t i = 0; i < e; ++i) {
        float& mean = st->silence_mean[size_t(i)];
        // Weights the old mean by the frames behind it: a mean of 0.5 over 2 frames and two new
        // ones summing to 0.6 give (1.0 + 0.6) / 4 = 0.4.
        mean = float((count * double(mean) + sum[size_t(i)]) / (count + double(silent)));
    }
    st->silence_count += silent;
}

void sortformer_stream_update(SortformerStreamState* st, const SortformerStreamConfig& config, int32_t s, int32_t e,
                              const float* chunk_embs, int32_t a, const float* step_preds, int32_t lc, int32_t rc) {
    // The counts the step ran with, read before the memories change, since they locate rows in
    // step_preds: the cache at 0, the FIFO at d, the chunk at d + t.
    const int32_t d = st->spkcache_frames, t = st->fifo_frames, kept = a - lc - rc;
    st->fifo_preds.assign(step_preds + size_t(d) * size_t(s), step_preds + size_t(d + t) * size_t(s));
    append_rows(st->fifo_embs, chunk_embs, lc, kept, e);
    append_rows(st->fifo_preds, step_preds, d + t + lc, kept, s);
    st->fifo_frames += kept;
    if (st->fifo_frames > config.fifo_len) {
        const int32_t fifo = st->fifo_frames;
        // Pops at least an update period, more if the excess is larger, yet no more than is held.
        // With a limit of 188, a period of 144 and 192 frames held, k = min(192, max(144, 4)) =
        // 144 and 48 stay.
        const int32_t k = std::min(fifo, std::max(config.spkcache_update_period, fifo - config.fifo_len));
        sortformer_update_silence_mean(st, config.silence_threshold, st->fifo_embs.data(), st->fifo_preds.data(), k, s,
                                       e);
        // Copied out because the FIFO drops these rows before the cache takes them.
        const std::vector<float> popped_preds(st->fifo_preds.begin(), st->fifo_preds.begin() + size_t(k) * size_t(s));
        append_rows(st->spkcache_embs, st->fifo_embs.data(), 0, k, e);
        drop_front_rows(st->fifo_embs, k, e);
        drop_front_rows(st->fifo_preds, k, s);
        st->fifo_frames -= k;
        st->spkcache_frames += k;
        if (st->spkcache_preds_valid) append_rows(st->spkcache_preds, popped_preds.data(), 0, k, s);
        if (st->spkcache_frames > config.spkcache_len) {
            if (!st->spkcache_preds_valid) {
                // Up to now the cache held embeddings only. The step's first d rows are its
                // predictions, and the popped rows follow in the same order as their embeddings.
                st->spkcache_preds.assign(step_preds, step_preds + size_t(d) * size_t(s));
                append_rows(st->spkcache_preds, popped_preds.data(), 0, k, s);
                st->spkcache_preds_valid = true;
            }
            sortformer_compress_spkcache(st, config, s, e);
        }
    }
    append_rows(st->out_preds, step_preds, d + t + lc, kept, s);
    st->out_frames += kept;
}

void sortformer_stream_state_free(SortformerStreamState* st) {
    if (st == nullptr) return;
    // The assignment below also sets ctx to null, so a second call does not free it again.
    if (st->ctx != nullptr) ggml_free(st->ctx);
    *st = SortformerStreamState{};
}

}  // namespace auralis
