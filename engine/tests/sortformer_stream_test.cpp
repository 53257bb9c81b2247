// The Sortformer stream's bookkeeping on the host: the update of FIFO,
// speaker cache, silence mean and output against a plain reference on
// scripted predictions; the chunk windows of the normal and aligned modes;
// the streaming configuration from the model, the presets and the
// environment (each environment case in a process of its own).
#include "blocks/sortformer/sortformer_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "blocks/sortformer/sortformer_compression.h"
#include "blocks/sortformer/sortformer_stream_config.h"

namespace {

using auralis::SortformerStreamConfig;
using auralis::SortformerStreamState;
using Rows = std::vector<float>;

// The update written plainly: rows are moved one at a time.
struct RefState {
    // One entry per frame in each list, oldest first. The predictions of the cache stay empty
    // until valid is set by the first compression. The mean is kept in double, so the reference
    // carries less rounding than the float state it is compared with.
    std::vector<Rows> cache_embs, cache_preds, fifo_embs, fifo_preds, out;
    bool valid = false;
    std::vector<double> silence_mean;
    int64_t silence_count = 0;
    int compressions = 0;
};

Rows row(const float* data, int r, int width) { return Rows(data + r * width, data + (r + 1) * width); }

// Joins the rows into the contiguous frame-by-frame layout of the real state, so the two can be
// compared directly.
Rows flat(const std::vector<Rows>& rows) {
    Rows out;
    for (const Rows& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The predictions cover the cache, then the FIFO, then the chunk, in that order, so row d + t + i
// belongs to frame i of the chunk. Here s is the number of values in a prediction row and e the
// number in an embedding row.
void reference_update(RefState& st, const SortformerStreamConfig& c, int s, int e, const Rows& chunk, int a,
                      const Rows& preds, int lc, int rc) {
    // Taken before anything is moved: the rows of preds follow the old sizes, and the first
    // compression and the output at the end still need them.
    const int d = int(st.cache_embs.size()), t = int(st.fifo_embs.size());
    // The frames waiting in the FIFO were predicted again with the new chunk, and the newer values
    // replace the old.
    for (int i = 0; i < t; ++i) st.fifo_preds[size_t(i)] = row(preds.data(), d + i, s);
    // Context frames on both sides are skipped. A chunk of 6 with lc 1 and rc 1 adds frames 1 to
    // 4.
    for (int i = lc; i < a - rc; ++i) {
        st.fifo_embs.push_back(row(chunk.data(), i, e));
        st.fifo_preds.push_back(row(preds.data(), d + t + i, s));
    }
    const int fifo = int(st.fifo_embs.size());
    if (fifo > c.fifo_len) {
        // Pops at least the period, more if the overflow is larger, and never more than the FIFO
        // holds. With length 4, period 4 and 8 frames it pops 4. With length 3, period 1 and 4
        // frames it pops 1. With length -5, period 3 and 4 frames the overflow is 9, so the limit
        // empties the FIFO at 4.
        const int k = std::min(fifo, std::max(c.spkcache_update_period, fifo - c.fifo_len));
        std::vector<Rows> popped_preds;
        for (int i = 0; i < k; ++i) {
            const Rows& p = st.fifo_preds.front();
            double sum = 0.0;
            for (float v : p) sum += v;
            // A frame is silent if its speakers' values together stay strictly below the
            // threshold.
            if (sum < c.silence_threshold) {
                for (int j = 0; j < e; ++j) {
                    st.silence_mean[size_t(j)] =
                        (double(st.silence_count) * st.silence_mean[size_t(j)] + st.fifo_embs.front()[size_t(j)]) /
                        double(st.silence_count + 1);
                }
                // Raised after the inner loop, since all columns of a frame must be weighted with
                // the same old count.
                ++st.silence_count;
            }
            st.cache_embs.push_back(st.fifo_embs.front());
            popped_preds.push_back(p);
            // Before the first compression the cached frames have no stored predictions, so the
            // popped ones are just set aside in popped_preds.
            if (st.valid) st.cache_preds.push_back(p);
            st.fifo_embs.erase(st.fifo_embs.begin());
            st.fifo_preds.erase(st.fifo_preds.begin());
        }
        // A cache that is exactly full is left alone. With FIFO 4, period 4 and cache 8, the
        // test's chunks bring the cache to 4 and then 8 frames; the fourth chunk pops 4 more, and
        // 12 frames trigger the first compression.
        if (int(st.cache_embs.size()) > c.spkcache_len) {
            if (!st.valid) {
                st.cache_preds.clear();
                // The frames already cached take their predictions from the current pass, rows 0
                // to d - 1, and the popped frames follow. That gives one prediction row for each
                // cached embedding. From then on the stored rows are kept and extended.
                for (int i = 0; i < d; ++i) st.cache_preds.push_back(row(preds.data(), i, s));
                st.cache_preds.insert(st.cache_preds.end(), popped_preds.begin(), popped_preds.end());
                st.valid = true;
            }
            // The compression itself is checked on its own.
            SortformerStreamState tmp;
            tmp.spkcache_frames = int32_t(st.cache_embs.size());
            tmp.spkcache_embs = flat(st.cache_embs);
            tmp.spkcache_preds = flat(st.cache_preds);
            // The mean is narrowed to float here, after being accumulated in double. Slots that
            // compression fills with it can therefore differ slightly from the real state.
            tmp.silence_mean.assign(st.silence_mean.begin(), st.silence_mean.end());
            auralis::sortformer_compress_spkcache(&tmp, c, s, e);
            st.cache_embs.clear();
            st.cache_preds.clear();
            for (int i = 0; i < tmp.spkcache_frames; ++i) {
                st.cache_embs.push_back(row(tmp.spkcache_embs.data(), i, e));
                st.cache_preds.push_back(row(tmp.spkcache_preds.data(), i, s));
            }
            ++st.compressions;
        }
    }
    // Read from preds and not from the FIFO, because the new frames may already have been popped.
    // The output gets the same core frames that entered the FIFO.
    for (int i = lc; i < a - rc; ++i) st.out.push_back(row(preds.data(), d + t + i, s));
}

// The size check is fatal just for this helper: it guards the indexing below, and the calling test
// goes on.
void expect_near(const Rows& got, const Rows& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

struct Chunk {
    int a, lc, rc;
};

TEST(SortformerStream, UpdateMatchesAPlainReference) {
    const int s = 2, e = 3;
    // Sets the three lengths under test and leaves the rest, such as the silence threshold, at
    // their defaults.
    auto with = [](int fifo, int period, int cache) {
        SortformerStreamConfig c;
        c.fifo_len = fifo;
        c.spkcache_update_period = period;
        c.spkcache_len = cache;
        return c;
    };
    const struct {
        const char* what;
        SortformerStreamConfig config;
    } rows[] = {
        {"pops of the period, compressions", with(4, 4, 8)},
        {"pops of the overflow", with(3, 1, 6)},
        {"no FIFO", with(0, 2, 10)},
        {"negative FIFO", with(-5, 3, 7)},
        {"the FIFO keeps everything", with(1000, 4, 8)},
    };
    // The first chunk has no left context, and two chunks have no right context. Without context
    // they add 4, 4, 4, 1, 4, 5 and 3 frames, 25 in all, so a FIFO of 1000 never pops.
    const std::vector<Chunk> chunks{{5, 0, 1}, {6, 1, 1}, {6, 1, 1}, {2, 1, 0}, {6, 1, 1}, {7, 1, 1}, {4, 1, 0}};
    // One generator serves all rows of the table, so adding or moving a row changes the data of
    // those after it.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // The largest silent pair sums to 0.1 and the smallest other pair to 0.32. No sum comes near
    // 0.2, so float and double rounding can't disagree on what is silent.
    const float levels[] = {0.02f, 0.05f, 0.3f, 0.7f, 0.95f};  // pairs of the first two sum below 0.2
    for (const auto& r : rows) {
        SortformerStreamState st;
        auralis::sortformer_stream_reset(&st, e);
        RefState ref;
        ref.silence_mean.assign(size_t(e), 0.0);
        int step = 0;
        for (const Chunk& c : chunks) {
            SCOPED_TRACE(testing::Message() << r.what << ", step " << step++);
            // Sized from the state before the update, because the predictions must cover what is
            // cached and queued now as well as the new chunk.
            Rows chunk(size_t(c.a * e)), preds(size_t((st.spkcache_frames + st.fifo_frames + c.a) * s));
            for (float& v : chunk) v = value(rng);
            for (float& v : preds) v = levels[rng() % 5];
            auralis::sortformer_stream_update(&st, r.config, s, e, chunk.data(), c.a, preds.data(), c.lc, c.rc);
            reference_update(ref, r.config, s, e, chunk, c.a, preds, c.lc, c.rc);
            // FIFO rows are copied and never computed, so they must match exactly.
            EXPECT_EQ(st.fifo_embs, flat(ref.fifo_embs));
            EXPECT_EQ(st.fifo_preds, flat(ref.fifo_preds));
            EXPECT_EQ(st.fifo_frames, int32_t(ref.fifo_embs.size()));
            expect_near(st.spkcache_embs, flat(ref.cache_embs));  // silence-mean slots round apart
            EXPECT_EQ(st.spkcache_frames, int32_t(ref.cache_embs.size()));
            EXPECT_EQ(st.spkcache_preds_valid, ref.valid);
            // Until the flag is set the reference holds no cache predictions, so there is nothing
            // to compare.
            if (ref.valid) {
                EXPECT_EQ(st.spkcache_preds, flat(ref.cache_preds));
            }
            EXPECT_EQ(st.silence_count, ref.silence_count);
            for (int j = 0; j < e; ++j) EXPECT_NEAR(st.silence_mean[size_t(j)], ref.silence_mean[size_t(j)], 1e-6);
            EXPECT_EQ(st.out_preds, flat(ref.out));
            EXPECT_EQ(st.out_frames, int32_t(ref.out.size()));
            EXPECT_EQ(st.compress_count, ref.compressions);
        }
        // With a length of 0 or less, every update must leave the FIFO empty.
        if (r.config.fifo_len <= 0) {
            EXPECT_EQ(st.fifo_frames, 0) << r.what;
        }
        // Makes sure that the compressing case does compress; otherwise the comparison could pass
        // without reaching that branch.
        if (r.config.fifo_len == 4) {
            EXPECT_GT(st.compress_count, 0) << r.what;
        }
    }
}

TEST(SortformerStream, SilenceMeanFoldsOnlySilentFrames) {
    SortformerStreamState st;
    auralis::sortformer_stream_reset(&st, 2);
    const float embs[] = {1, 2, 10, 20, 3, 4};
    // Frames 0 and 2 are below 0.2, so the mean is (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3. The loud
    // middle frame would pull it far off if it were counted.
    const float preds[] = {0.05f, 0.1f, 0.5f, 0.5f, 0.0f, 0.19f};  // sums 0.15, 1.0, 0.19
    auralis::sortformer_update_silence_mean(&st, 0.2f, embs, preds, 3, 2, 2);
    EXPECT_EQ(st.silence_count, 2);
    EXPECT_EQ(st.silence_mean, (std::vector<float>{2.0f, 3.0f}));
    const float more[] = {8, 9};
    const float loud[] = {0.9f, 0.9f};
    auralis::sortformer_update_silence_mean(&st, 0.2f, more, loud, 1, 2, 2);
    EXPECT_EQ(st.silence_count, 2) << "no silent frame changes nothing";
    const float quiet[] = {0.0f, 0.0f};
    auralis::sortformer_update_silence_mean(&st, 0.2f, more, quiet, 1, 2, 2);
    EXPECT_EQ(st.silence_count, 3);
    // The old mean weighs as much as the two frames behind it: (2 * 2 + 8) / 3 = 4.
    EXPECT_FLOAT_EQ(st.silence_mean[0], (2.0f * 2 + 8) / 3);
}

// Windows are counted in feature frames, eight to an encoder frame, while lc, rc and drop count
// encoder frames. For start 32 with chunk_len 4, the core ends at 32 + 32 = 64, and one frame of
// context on each side gives begin 24 and stop 72. All ends are cut at n. With n = 35, three
// frames are left after the core, and they still count as rc 1.
TEST(SortformerStream, ChunkWindows) {
    SortformerStreamConfig normal;
    normal.chunk_len = 4;
    SortformerStreamConfig aligned = normal;
    // In aligned mode the first chunk has a length of its own, and later ones step back by the
    // overlap. From start 17, begin is 17 - 9 = 8 and end is 17 + 2 * 8 = 33. The repeated part is
    // handled by drop, which is 0 for the first chunk and 2 afterwards.
    aligned.left_context = aligned.right_context = 0;
    aligned.first_chunk_frames = 17;
    aligned.chunk_overlap = 9;
    aligned.drop_frames = 2;
    aligned.chunk_len = 2;
    const struct {
        const char* what;
        const SortformerStreamConfig& config;
        int n, start;
        auralis::ChunkWindow want;
    } rows[] = {
        {"first: no left context", normal, 100, 0, {0, 32, 40, 0, 1, 0}},
        {"later: lw 8, lc 1", normal, 100, 32, {24, 64, 72, 1, 1, 0}},
        {"last: rc 0", normal, 100, 96, {88, 100, 100, 1, 0, 0}},
        {"shorter than a chunk", normal, 20, 0, {0, 20, 20, 0, 0, 0}},
        {"right context cut short", normal, 35, 0, {0, 32, 35, 0, 1, 0}},
        {"aligned first", aligned, 100, 0, {0, 17, 17, 0, 0, 0}},
        {"aligned later", aligned, 100, 17, {8, 33, 33, 0, 0, 2}},
        {"aligned last", aligned, 40, 33, {24, 40, 40, 0, 0, 2}},
    };
    for (const auto& r : rows) {
        const auralis::ChunkWindow w = auralis::sortformer_chunk_window(r.config, 8, r.n, r.start);
        EXPECT_EQ(w.begin, r.want.begin) << r.what;
        EXPECT_EQ(w.end, r.want.end) << r.what;
        EXPECT_EQ(w.stop, r.want.stop) << r.what;
        EXPECT_EQ(w.lc, r.want.lc) << r.what;
        EXPECT_EQ(w.rc, r.want.rc) << r.what;
        EXPECT_EQ(w.drop, r.want.drop) << r.what;
    }
}

// Small values that differ from the fallbacks and the presets, so a result shows where it came
// from.
auralis::SortformerHparams model_values() {
    auralis::SortformerHparams h;
    h.chunk_len = 4;
    h.fifo_len = 4;
    h.spkcache_len = 8;
    h.spkcache_update_period = 4;
    return h;
}

// chunk_len, left, right, fifo, cache, period.
using Fields = std::array<int32_t, 6>;

// Reduces a configuration to the six values that presets and environment can change, in one fixed
// order, so that one comparison covers them.
Fields fields(const SortformerStreamConfig& c) {
    return {c.chunk_len, c.left_context, c.right_context, c.fifo_len, c.spkcache_len, c.spkcache_update_period};
}

TEST(SortformerStream, ConfigurationFromTheModelAndPresets) {
    EXPECT_EQ(fields(auralis::sortformer_stream_config(model_values(), 0)), (Fields{4, 1, 1, 4, 8, 4}));
    // Zero counts as unset for the chunk, cache and period, which become 188. A FIFO of 0 is a
    // real setting and stays.
    EXPECT_EQ(fields(auralis::sortformer_stream_config({}, 0)), (Fields{188, 1, 1, 0, 188, 188}))
        << "zeros in the file";
    // A preset replaces all six values, even where the model has its own. The unknown code 4
    // further down leaves the model's values in place.
    EXPECT_EQ(fields(auralis::sortformer_stream_config(model_values(), 1)), (Fields{340, 1, 40, 40, 188, 300}));
    EXPECT_EQ(fields(auralis::sortformer_stream_config(model_values(), 2)), (Fields{124, 1, 1, 124, 188, 124}));
    EXPECT_EQ(fields(auralis::sortformer_stream_config(model_values(), 3)), (Fields{6, 1, 7, 188, 188, 144}));
    EXPECT_EQ(fields(auralis::sortformer_stream_config(model_values(), 4)), (Fields{4, 1, 1, 4, 8, 4}));
    const SortformerStreamConfig c = auralis::sortformer_stream_config(model_values(), 0);
    EXPECT_EQ(c.silence_frames_per_speaker, 3);
    EXPECT_FLOAT_EQ(c.silence_threshold, 0.2f);
    EXPECT_FLOAT_EQ(c.prob_floor, 0.25f);
    EXPECT_FLOAT_EQ(c.recent_frame_bonus, 0.05f);
    // Zero means the normal mode with context frames, not the aligned one.
    EXPECT_EQ(c.first_chunk_frames, 0);
}

TEST(SortformerStreamDeathTest, ConfigurationFromTheEnvironment) {
    // The order of precedence is model, preset code, preset name from the environment, then single
    // fields. In the combined row low_latency gives {6, 1, 7, 188, 188, 144}, and four fields then
    // replace all but the left context and the FIFO. Numbers are read from the front, so "2x" is 2
    // and "x2" is nothing. The limits differ by field: chunk, cache and period must be at least 1,
    // the contexts at least 0, and the FIFO may be negative.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> environment;
        int32_t preset;
        Fields want;
    } rows[] = {
        {"small wins over the code", {{"AURALIS_SORTFORMER_STREAM_PRESET", "small"}}, 2, {20, 1, 1, 10, 24, 20}},
        {"an unknown name is ignored", {{"AURALIS_SORTFORMER_STREAM_PRESET", "tiny"}}, 2, {124, 1, 1, 124, 188, 124}},
        {"an empty name is ignored", {{"AURALIS_SORTFORMER_STREAM_PRESET", ""}}, 0, {4, 1, 1, 4, 8, 4}},
        {"2x gives 2", {{"AURALIS_SORTFORMER_STREAM_LC", "2x"}}, 0, {4, 2, 1, 4, 8, 4}},
        {"x2 is ignored", {{"AURALIS_SORTFORMER_STREAM_LC", "x2"}}, 0, {4, 1, 1, 4, 8, 4}},
        {"fields after the preset",
         {{"AURALIS_SORTFORMER_STREAM_PRESET", "low_latency"},
          {"AURALIS_SORTFORMER_STREAM_CHUNK_LEN", "9"},
          {"AURALIS_SORTFORMER_STREAM_RC", "0"},
          {"AURALIS_SORTFORMER_STREAM_SPKCACHE_LEN", "30"},
          {"AURALIS_SORTFORMER_STREAM_UPDATE_PERIOD", "5"}},
         0,
         {9, 1, 0, 188, 30, 5}},
        {"a FIFO of 0 or less is valid", {{"AURALIS_SORTFORMER_STREAM_FIFO_LEN", "-3"}}, 0, {4, 1, 1, -3, 8, 4}},
        {"bad overrides are ignored",
         {{"AURALIS_SORTFORMER_STREAM_CHUNK_LEN", "0"},
          {"AURALIS_SORTFORMER_STREAM_SPKCACHE_LEN", "-1"},
          {"AURALIS_SORTFORMER_STREAM_UPDATE_PERIOD", "0"},
          {"AURALIS_SORTFORMER_STREAM_LC", "-1"},
          {"AURALIS_SORTFORMER_STREAM_RC", "-2"}},
         0,
         {4, 1, 1, 4, 8, 4}},
    };
    for (const auto& r : rows) {
        // The variables are set in a child process, so they can't reach the next row or another
        // test. The child reports a match through its exit code and prints the values it got to
        // stderr, where gtest can show them on a failure. The empty pattern accepts whatever is
        // printed.
        EXPECT_EXIT(
            {
                for (const auto& [name, value] : r.environment) setenv(name, value, 1);
                const Fields got = fields(auralis::sortformer_stream_config(model_values(), r.preset));
                std::fprintf(stderr, "got %d %d %d %d %d %d\n", got[0], got[1], got[2], got[3], got[4], got[5]);
                std::exit(got == r.want ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << r.what;
    }
}

}  // namespace
