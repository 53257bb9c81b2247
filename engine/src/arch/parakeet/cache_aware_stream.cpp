/*
 * Streams a model by encoding each stretch of mel frames once and carrying the past in per-layer
 * caches. init_caches has to succeed before start_cache_aware_stream clears the caches;
 * cache_aware_feed then runs full chunks and cache_aware_flush the remainder, both through
 * parakeet_encode_cache_aware. That call prepares or reuses a graph, uploads its inputs, computes,
 * copies the cache outputs back and hands the encoder frames to the transducer decoder.
 * CacheAwareState tracks consumed mel frames and dropped samples, which together tie the trimmed
 * audio buffer to stream time.
 */
#include "arch/parakeet/cache_aware_stream.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/rnnt_stream_decode.h"
#include "arch/parakeet/speaker_supervision.h"
#include "arch/parakeet/stream_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/graph.h"
#include "runtime/run_path.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

constexpr const char* kStreamLogPrefix = "parakeet stream";
constexpr size_t kChunkContextBytes = 16777216;
// Room for tensor headers and the graph only: the context is created with no_alloc, so the tensor
// data goes into backend buffers.
constexpr size_t kMemoContextBytes = 4194304;
// Each layer adds at least six nodes (two reshapes, the product, a permute, a cont and a copy), so
// 512 is enough for no more than 85 layers.
constexpr int32_t kMemoGraphNodes = 512;
constexpr float kStreamMinusInfinity = -std::numeric_limits<float>::infinity();

int32_t time_cache_columns(const ParakeetHparams& hp) {
    // A negative context means it is not set, and the columns then follow from the kernel: a
    // kernel of 9 needs 8 past frames. A context of zero is returned as it is, and init_caches
    // rejects it.
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

ggml_tensor* cache_tensor(ggml_context* ctx, const char* stem, size_t layer, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return nullptr;
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%d", stem, int(layer));
    // ggml copies the name into the tensor, so the stack buffer may go out of scope.
    ggml_set_name(t, name);
    return t;
}

// The mel features of the whole audio buffer; 1 when the buffer is still
// too short for the front end.
auralis_status buffer_features(ParakeetSession& session, const ParakeetModel& model, int32_t& frames) {
    // Computes the features of the entire buffer afresh on each call, which is why
    // cache_aware_feed first checks that a chunk can complete and trims the buffer afterwards. The
    // time is added even when the front end fails.
    const std::vector<float>& audio = session.stream.audio;
    const int64_t start = ggml_time_us();
    int32_t mels = 0;
    const auralis_status status =
        model.frontend->compute(audio.data(), audio.size(), session.mel, mels, frames, session.n_threads, 0);
    session.frontend_us += ggml_time_us() - start;
    return status;
}

// num_mels rows of t_in columns: stream frames first .. first + t_in - 1,
// zeros for frames before the stream (or before the buffer).
std::vector<float> chunk_input(const ParakeetSession& session, int32_t mels, int32_t buffer_frames, int64_t base,
                               int64_t first, int32_t t_in) {
    // Both matrices are stored one mel band after another, with time running along the row.
    // Columns with no source frame keep the zeros set here. With 1 frame consumed and a cache of
    // 9, first is -8, so columns 0 to 7 stay zero and column 8 takes stream frame 0.
    std::vector<float> input(size_t(mels) * size_t(t_in), 0.0f);
    for (int32_t c = 0; c < t_in; ++c) {
        const int64_t f = first + c - base;
        if (f < 0 || f >= buffer_frames) continue;
        for (int32_t m = 0; m < mels; ++m) {
            input[size_t(m) * size_t(t_in) + size_t(c)] = session.mel[size_t(m) * size_t(buffer_frames) + size_t(f)];
        }
    }
    return input;
}

void dump_layer_caches(const ParakeetSession& session, const std::vector<ggml_tensor*>& channel,
                       const std::vector<ggml_tensor*>& time, const char* which, const char* label) {
    const int32_t layers = static_cast<int32_t>(channel.size());
    // Picks the first, middle and last layer. The list is in ascending order, so unique removes
    // repeats: one layer gives just 0, and two layers give 0 and 1. For an empty list the range
    // check in the loop skips them all, as happens for the outputs when the graph uses key and
    // value caches.
    std::vector<int32_t> picked{0, layers / 2, layers - 1};
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    char name[96];
    for (int32_t layer : picked) {
        if (layer < 0 || layer >= layers) continue;
        const int32_t chunk = session.stream.cache_aware.chunk_counter;
        if (channel[size_t(layer)] != nullptr) {
            std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lc_%s_%d", chunk, which, layer);
            dump_tensor(name, channel[size_t(layer)], label);
        }
        if (time[size_t(layer)] != nullptr) {
            std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lt_%s_%d", chunk, which, layer);
            dump_tensor(name, time[size_t(layer)], label);
        }
    }
}

// Builds and allocates the chunk graph, or takes the one kept from the last
// chunk when it fits.
auralis_status prepare_chunk_graph(ParakeetSession& session, const ParakeetModel& model, int32_t t_in, int32_t drop,
                                   int32_t attention_type, bool speaker_masks) {
    StreamCaches& caches = session.stream.cache_aware.caches;
    CachedChunkGraph& cached = session.stream.chunk_graph;
    // The input length, drop count, memo length, attention type and presence of speaker masks are
    // all fixed when a graph is built, so a change in one of them forces a rebuild. Dumping rules
    // out reuse altogether.
    const bool reusable = !dump_enabled() && cached.cached && session.compute_ctx != nullptr &&
                          session.sched != nullptr && cached.input_frames == t_in && cached.drop == drop &&
                          cached.memo_length == caches.memo_length && cached.attention_type == attention_type &&
                          (cached.spk_mask != nullptr) == speaker_masks;
    if (reusable) return AURALIS_STATUS_OK;
    // The stored pointers refer to tensors of the old context, so they are cleared before a fresh
    // one is set up.
    if (session.compute_ctx != nullptr) {
        session.last_encoder_output = nullptr;
        cached.forget();
    }
    if (auto s = fresh_parakeet_context(session, kStreamLogPrefix, kChunkContextBytes); s) return s;
    // The persistent caches go in as graph inputs. After the build, io also tells which kinds of
    // cache the graph uses and holds the output tensors that commit_caches copies back.
    StreamCacheIO io;
    io.channel_in = caches.channel;
    io.time_in = caches.time;
    io.key_in = caches.key;
    io.value_in = caches.value;
    io.pos_memo = caches.memo;
    io.memo_length = caches.memo_length;
    const StreamEncoderGraph built =
        build_fastconformer_stream_encoder(session.compute_ctx, model.weights, model.hparams, t_in, drop, io,
                                           attention_type, model.backend_name.c_str(), speaker_masks);
    const EncoderGraph& g = built.encoder.encoder;
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_parakeet_graph(session, model, g.graph, kStreamLogPrefix); s) return s;
    cached.mel_in = g.mel_in;
    cached.mask = g.chunked_mask_in;
    cached.pos_emb = g.pos_emb_in;
    cached.prompt = built.encoder.prompt_one_hot;
    cached.spk_mask = built.encoder.spk_mask_in;
    cached.bg_mask = built.encoder.bg_mask_in;
    cached.output = g.output;
    cached.graph = g.graph;
    // Either the channel outputs or the key and value outputs are kept, not both. commit_caches
    // takes a non-empty key_out as the sign that the second kind is in use.
    cached.channel_out = io.key_value ? std::vector<ggml_tensor*>() : io.channel_out;
    cached.time_out = io.time_cache ? io.time_out : std::vector<ggml_tensor*>();
    cached.key_out = io.key_value ? io.key_out : std::vector<ggml_tensor*>();
    cached.value_out = io.key_value ? io.value_out : std::vector<ggml_tensor*>();
    cached.input_frames = t_in;
    cached.drop = drop;
    cached.memo_length = caches.memo_length;
    cached.attention_type = attention_type;
    // A graph that still takes positions as an input is not kept: once it has run, the memo is
    // filled where possible, and the next graph is built to read that memo instead.
    cached.cached = !dump_enabled() && g.pos_emb_in == nullptr;
    return AURALIS_STATUS_OK;
}

auralis_status upload_chunk_inputs(ParakeetSession& session, const ParakeetModel& model, const std::vector<float>& mel,
                                   const ChunkSpeakerMasks* masks) {
    const CachedChunkGraph& g = session.stream.chunk_graph;
    const CacheAwareState& state = session.stream.cache_aware;
    const ParakeetHparams& hp = model.hparams;
    // The mask has one column for each key, cached frames followed by new ones, and one row for
    // each new frame. Its shape therefore gives both counts without asking the encoder.
    const int32_t k = static_cast<int32_t>(g.mask->ne[0]), t_enc = static_cast<int32_t>(g.mask->ne[1]);
    const int32_t t_cache = hp.att_context_left;
    upload_values(g.mel_in, mel);
    // Needed only while the graph has no memoised positions. The table stays in the session
    // afterwards, and fill_pos_proj_memo reads it from there.
    if (g.pos_emb != nullptr) {
        fill_stream_position_table(session.pos_table, hp.d_model, static_cast<int32_t>(g.pos_emb->ne[1]), k);
        upload_values(g.pos_emb, session.pos_table);
    }
    upload_values(g.mask, stream_attention_mask(k, t_enc, t_cache, state.channel_length, state.geometry.left,
                                                state.geometry.right));
    if (masks != nullptr && g.spk_mask != nullptr) {
        upload_stream_speaker_mask(g.spk_mask, masks->speaker, masks->n, 1.0f);
        upload_stream_speaker_mask(g.bg_mask, masks->background, masks->n, 0.0f);
    }
    // upload_prompt expects a full encoder graph, so the one handle kept from the build is wrapped
    // in an otherwise default one.
    ParakeetEncoderGraph prompt;
    prompt.prompt_one_hot = g.prompt;
    return upload_prompt(prompt, hp, session.stream.params.language, kStreamLogPrefix);
}

bool copy_cache(ggml_tensor* from, ggml_tensor* to, int32_t layer, int32_t right) {
    // A graph output without a buffer was never given memory, so there is nothing to copy from.
    // ggml also requires both tensors of a copy to have the same layout.
    if (from == nullptr || from->buffer == nullptr || to == nullptr) {
        engine_log(kLogError, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                   layer, right);
        return false;
    }
    ggml_backend_tensor_copy(from, to);
    return true;
}

// The chunk's cache outputs become the caches.
auralis_status commit_caches(ParakeetSession& session) {
    const CachedChunkGraph& g = session.stream.chunk_graph;
    StreamCaches& caches = session.stream.cache_aware.caches;
    const int32_t right = session.stream.cache_aware.geometry.right;
    // The cache outputs sit in the graph's memory, which later graph work may overwrite, so they
    // are copied into the persistent tensors after each successful compute. The loop can run over
    // the channel list in both modes because init_caches gives all four lists one entry per layer.
    const bool key_value = !g.key_out.empty();
    for (size_t l = 0; l < caches.channel.size(); ++l) {
        const auto layer = static_cast<int32_t>(l);
        const bool ok = key_value ? copy_cache(g.key_out[l], caches.key[l], layer, right) &&
                                        copy_cache(g.value_out[l], caches.value[l], layer, right)
                                  : copy_cache(l < g.channel_out.size() ? g.channel_out[l] : nullptr, caches.channel[l],
                                               layer, right);
        if (!ok) return AURALIS_STATUS_BACKEND_ERROR;
        if (!g.time_out.empty() && !copy_cache(g.time_out[l], caches.time[l], layer, right)) {
            return AURALIS_STATUS_BACKEND_ERROR;
        }
    }
    return AURALIS_STATUS_OK;
}

void dump_chunk_outputs(const ParakeetSession& session, int32_t t_enc, int32_t d) {
    if (!dump_enabled()) return;
    const int32_t chunk = session.stream.cache_aware.chunk_counter;
    char name[96];
    std::snprintf(name, sizeof(name), "stream.chunk.%d.enc_out", chunk);
    const int64_t dims[2] = {t_enc, d};
    // A single frame is dumped as one dimension of d values: dims + 1 skips the frame count.
    if (t_enc == 1) {
        dump_host_f32(name, session.encoder_output.data(), d, dims + 1, 1, "streaming.enc_out");
    } else {
        dump_host_f32(name, session.encoder_output.data(), int64_t(t_enc) * d, dims, 2, "streaming.enc_out");
    }
    const CachedChunkGraph& g = session.stream.chunk_graph;
    // dump_layer_caches indexes both lists by layer, so a missing time list is replaced by null
    // entries of the same length, which it skips.
    dump_layer_caches(session, g.channel_out,
                      g.time_out.empty() ? std::vector<ggml_tensor*>(g.channel_out.size()) : g.time_out, "out",
                      "streaming.cache_out");
}

}  // namespace

StreamCaches::~StreamCaches() {
    // The contexts hold only tensor headers and the data lives in the backend buffers, so both
    // have to be released, for the memo as well as for the caches.
    release_memo();
    guarded_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

// The struct frees raw pointers in its destructor, so ownership has to change hands as a whole. A
// new field must be added here too, or the two objects would end up with mixed state.
void swap(StreamCaches& a, StreamCaches& b) noexcept {
    std::swap(a.ctx, b.ctx);
    std::swap(a.buffer, b.buffer);
    std::swap(a.channel, b.channel);
    std::swap(a.time, b.time);
    std::swap(a.key, b.key);
    std::swap(a.value, b.value);
    std::swap(a.created, b.created);
    std::swap(a.memo_ctx, b.memo_ctx);
    std::swap(a.memo_buffer, b.memo_buffer);
    std::swap(a.memo, b.memo);
    std::swap(a.memo_length, b.memo_length);
}

void swap(CacheAwareState& a, CacheAwareState& b) noexcept {
    // Resolves to the overload for StreamCaches above, which exchanges the owned pointers.
    swap(a.caches, b.caches);
    std::swap(a.channel_length, b.channel_length);
    std::swap(a.consumed, b.consumed);
    std::swap(a.dropped, b.dropped);
    std::swap(a.geometry, b.geometry);
    std::swap(a.first_chunk, b.first_chunk);
    std::swap(a.chunk_counter, b.chunk_counter);
}

void StreamCaches::release_memo() {
    guarded_buffer_free(memo_buffer);
    memo_buffer = nullptr;
    if (memo_ctx != nullptr) ggml_free(memo_ctx);
    memo_ctx = nullptr;
    memo.clear();
    // No real position table has length -1, so the length test in parakeet_encode_cache_aware asks
    // for a refill after this.
    memo_length = -1;
}

CacheAwareGeometry cache_aware_geometry(const ParakeetHparams& hp, int32_t left, int32_t right) {
    // Chunk, cache and input sizes count mel frames, while left, right and drop count encoder
    // frames. With s = 8, right = 1, a first sampling size of 1 and a cache of 9, a normal chunk
    // is 16 frames and its input 25, the first chunk is 1 + 8 = 9, and the derived drop is (9 - 1)
    // / 8 + 1 = 2, unless the model sets its own. The drop removes the encoder frames that the
    // repeated mel frames produce again.
    const int32_t s = hp.subsampling_factor;
    CacheAwareGeometry g;
    g.left = left;
    g.right = right;
    g.chunk = s * (right + 1);
    const int32_t first = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : s;
    g.first_chunk = first + s * right;
    const int32_t cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : s + 1;
    g.drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max(s, 1) + 1;
    g.input = g.chunk + cache;
    // The first chunk has no earlier mel frames in front of it, so its input equals the chunk and
    // nothing is dropped.
    g.first_input = g.first_chunk;
    g.first_drop = 0;
    return g;
}

auralis_status init_caches(ParakeetSession& session, const ParakeetModel& model) {
    StreamCaches& caches = session.stream.cache_aware.caches;
    // The caches outlive a single stream: later calls return here, and start_cache_aware_stream
    // only clears the contents.
    if (caches.created) return AURALIS_STATUS_OK;
    const ParakeetHparams& hp = model.hparams;
    const auto layers = static_cast<int32_t>(model.weights.blocks.size());
    const int32_t d = hp.d_model, t_cache = hp.att_context_left, n_time = time_cache_columns(hp);
    if (layers < 1 || d < 1 || t_cache < 1 || n_time < 1) {
        engine_log(kLogError,
                   "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", layers,
                   d, t_cache, n_time);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // Four tensor headers per layer plus eight spare. The last argument is no_alloc, so the data
    // waits for the backend allocation below.
    ggml_init_params params{size_t(4 * layers + 8) * ggml_tensor_overhead(), nullptr, true};
    caches.ctx = ggml_init(params);
    if (caches.ctx == nullptr) {
        engine_log(kLogError, "parakeet stream init_caches: ggml_init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    caches.channel.assign(size_t(layers), nullptr);
    caches.time.assign(size_t(layers), nullptr);
    caches.key.assign(size_t(layers), nullptr);
    caches.value.assign(size_t(layers), nullptr);
    for (size_t l = 0; l < size_t(layers); ++l) {
        // Channel, key and value caches hold t_cache frames of width d. The time cache is stored
        // the other way round, with its n_time past frames as the inner dimension.
        caches.channel[l] = cache_tensor(caches.ctx, "stream.cache.last_channel", l, d, t_cache);
        caches.time[l] = cache_tensor(caches.ctx, "stream.cache.last_time", l, n_time, d);
        caches.key[l] = cache_tensor(caches.ctx, "stream.cache.last_k", l, d, t_cache);
        caches.value[l] = cache_tensor(caches.ctx, "stream.cache.last_v", l, d, t_cache);
        if (!caches.channel[l] || !caches.time[l] || !caches.key[l] || !caches.value[l]) {
            ggml_free(caches.ctx);
            // Reset to null so that the destructor does not free the context a second time.
            caches.ctx = nullptr;
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
    }
    caches.buffer = ggml_backend_alloc_ctx_tensors(caches.ctx, model.primary_backend);
    if (caches.buffer == nullptr) {
        engine_log(kLogError, "parakeet stream init_caches: backend buffer alloc failed");
        ggml_free(caches.ctx);
        caches.ctx = nullptr;
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Set last, so a call that failed on the way starts over next time.
    caches.created = true;
    session.stream.cache_aware.channel_length = 0;
    session.stream.cache_aware.consumed = 0;
    return AURALIS_STATUS_OK;
}

void start_cache_aware_stream(ParakeetSession& session, const CacheAwareGeometry& geometry) {
    CacheAwareState& state = session.stream.cache_aware;
    // The buffer must already exist, so init_caches comes first. The memo has a buffer of its own
    // and survives this: projected positions depend on the weights and the table length, not on
    // the audio.
    ggml_backend_buffer_clear(state.caches.buffer, 0);
    // With a length of zero, the attention mask hides all the cleared cache columns until real
    // frames fill them.
    state.channel_length = 0;
    state.consumed = 0;
    state.dropped = 0;
    state.geometry = geometry;
    state.first_chunk = true;
    state.chunk_counter = 0;
}

auralis_status cache_aware_feed(ParakeetSession& session, const ParakeetModel& model) {
    CacheAwareState& state = session.stream.cache_aware;
    const CacheAwareGeometry& geo = state.geometry;
    const MelFrontendConfig& fe = model.frontend->config;
    const int32_t hop = fe.hop_length, mels = model.hparams.num_mels;
    // Stream index of the buffer's first mel frame. Audio is dropped in whole hops only, so the
    // division leaves no remainder.
    const int64_t base = state.dropped / hop;
    // The centred analysis window of the chunk's last frame must lie inside
    // the received audio.
    const int32_t look_ahead = (fe.n_fft / 2 - 1 + hop) / hop;
    // Takes a frame count relative to the buffer and turns it into undecoded stream frames. With
    // n_fft 512 and hop 160 the look-ahead is 415 / 160 = 2, so a chunk of 16 waits for 18 frames.
    // It reads the state by reference and so sees each chunk's progress in the loop below.
    auto next_chunk_ready = [&](int64_t frames) {
        const int32_t chunk = state.first_chunk ? geo.first_chunk : geo.chunk;
        return frames + base - state.consumed >= chunk + look_ahead;
    };
    // Small feeds complete no chunk: the features wait until one can.
    if (!next_chunk_ready(int64_t(model.frontend->analysed_frames(session.stream.audio.size())))) {
        return AURALIS_STATUS_OK;
    }
    int32_t frames = 0;
    const auralis_status features = buffer_features(session, model, frames);
    // Too little audio for the front end is no error in a stream; the samples stay in the buffer
    // for the next feed.
    if (features == AURALIS_STATUS_INVALID_ARGUMENT) return AURALIS_STATUS_OK;
    if (features != AURALIS_STATUS_OK) return features;
    for (;;) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        const int32_t chunk = state.first_chunk ? geo.first_chunk : geo.chunk;
        const int32_t input = state.first_chunk ? geo.first_input : geo.input;
        const int32_t drop = state.first_chunk ? geo.first_drop : geo.drop;
        if (!next_chunk_ready(frames)) break;
        // The input starts before the first unconsumed frame by the size of the pre-encode cache,
        // so the convolutions see the same past as in one continuous pass.
        const std::vector<float> mel =
            chunk_input(session, mels, frames, base, state.consumed - (input - chunk), input);
        // Sizes for this chunk are already held in locals, so the flag can change now. The loop
        // ends because parakeet_encode_cache_aware raises consumed, which next_chunk_ready
        // subtracts.
        state.first_chunk = false;
        const int64_t start = ggml_time_us();
        if (auto s = parakeet_encode_cache_aware(session, model, mel, input, drop, chunk); s) return s;
        // The measured span includes the transducer decode, which runs inside the same call.
        session.encode_us += ggml_time_us() - start;
    }
    // Keep what the next chunk's pre-encode cache and analysis windows need.
    std::vector<float>& audio = session.stream.audio;
    // The oldest mel frame still needed lies one pre-encode cache before the consumed count, and
    // its centred window reaches n_fft / 2 samples further back. With 41 frames consumed, a cache
    // of 9, hop 160 and n_fft 512 this gives 32 * 160 - 256 = 4864. Early in a stream it is
    // negative and nothing is dropped.
    const int64_t keep_from = (state.consumed - (geo.input - geo.chunk)) * hop - fe.n_fft / 2;
    if (keep_from > state.dropped) {
        // Rounded down to whole hops so that the remaining samples stay on the mel frame grid:
        // 4864 becomes 4800, and the next feed sees a base of 30.
        const int64_t excess = (keep_from - state.dropped) / hop * hop;
        if (excess > 0 && excess <= int64_t(audio.size())) {
            audio.erase(audio.begin(), audio.begin() + excess);
            state.dropped += excess;
        }
    }
    session.stream_counters.audio_decoded_us = int64_t(hop) * state.consumed * 1000000 / fe.sample_rate;
    return AURALIS_STATUS_OK;
}

auralis_status cache_aware_flush(ParakeetSession& session, const ParakeetModel& model) {
    CacheAwareState& state = session.stream.cache_aware;
    if (session.stream.audio.empty()) return AURALIS_STATUS_OK;
    const CacheAwareGeometry& geo = state.geometry;
    const int32_t hop = model.frontend->config.hop_length;
    int32_t frames = 0;
    // The time of this last feature pass is kept out of the front-end total by putting the old
    // value back.
    const int64_t frontend_before = session.frontend_us;
    const auralis_status features = buffer_features(session, model, frames);
    session.frontend_us = frontend_before;
    if (features == AURALIS_STATUS_INVALID_ARGUMENT) return AURALIS_STATUS_OK;
    if (features != AURALIS_STATUS_OK) return features;
    const int64_t base = state.dropped / hop;
    // Includes the frames that cache_aware_feed held back for their look-ahead, as no more audio
    // will come to complete their windows.
    const int64_t remaining = frames + base - state.consumed;
    if (remaining <= 0) return AURALIS_STATUS_OK;
    const int32_t cache = state.first_chunk ? geo.first_input - geo.first_chunk : geo.input - geo.chunk;
    const int32_t drop = state.first_chunk ? geo.first_drop : geo.drop;
    // All remaining frames go through as one chunk of whatever size is left. Its length usually
    // differs from a regular chunk, in which case prepare_chunk_graph builds a new graph for it.
    const auto chunk = static_cast<int32_t>(remaining);
    const std::vector<float> mel =
        chunk_input(session, model.hparams.num_mels, frames, base, state.consumed - cache, cache + chunk);
    state.first_chunk = false;
    return parakeet_encode_cache_aware(session, model, mel, cache + chunk, drop, chunk);
}

auralis_status parakeet_encode_cache_aware(ParakeetSession& session, const ParakeetModel& model,
                                           const std::vector<float>& mel, int32_t t_in, int32_t drop,
                                           int32_t chunk_frames, const ChunkSpeakerMasks* masks) {
    const ParakeetHparams& hp = model.hparams;
    CacheAwareState& state = session.stream.cache_aware;
    StreamCaches& caches = state.caches;
    const int32_t attention_type = attention_element_type(session.kv_type);
    if (dump_enabled()) {
        char name[96];
        std::snprintf(name, sizeof(name), "stream.chunk.%d.mel_in", state.chunk_counter);
        const int64_t dims[2] = {hp.num_mels, t_in};
        dump_host_f32(name, mel.data(), int64_t(mel.size()), dims, 2, "streaming.mel_in");
        dump_layer_caches(session, caches.channel, caches.time, "in", "streaming.cache_in");
    }
    // The mask pointer decides whether the graph is built with speaker mask inputs, so graph and
    // upload have to be given the same choice.
    if (auto s = prepare_chunk_graph(session, model, t_in, drop, attention_type, masks != nullptr); s) return s;
    if (auto s = upload_chunk_inputs(session, model, mel, masks); s) return s;
    CachedChunkGraph& g = session.stream.chunk_graph;
    int64_t elapsed = 0;
    if (compute_graph(&session, g.graph, kStreamLogPrefix, "graph_compute", &elapsed) != AURALIS_STATUS_OK) {
        // The graph is not reused after a failed compute; the next chunk builds a new one.
        g.forget();
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const int32_t t_cache = hp.att_context_left;
    // The keys are the cached frames plus the new ones, so 72 mask columns with a cache of 70 mean
    // 2 new encoder frames.
    const int32_t t_enc = static_cast<int32_t>(g.mask->ne[0]) - t_cache;
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    session.last_encoder_output = g.output;
    session.encoder_output.resize(size_t(d) * size_t(t_enc));
    // Copied to the host before the memo is filled below, because that step allocates another
    // graph on the same session. The decoder then works from this copy.
    ggml_backend_tensor_get(g.output, session.encoder_output.data(), 0, session.encoder_output.size() * sizeof(float));
    dump_chunk_outputs(session, t_enc, d);
    if (auto s = commit_caches(session); s) return s;
    // Grows until the cache is full: 69 + 2 is held at 70. It changes only now because this
    // chunk's mask had to describe the cache as it was before the new frames.
    state.channel_length = std::min(state.channel_length + t_enc, t_cache);
    if (g.pos_emb != nullptr && int32_t(g.pos_emb->ne[1]) != caches.memo_length) {
        // The length is read out first, since filling the memo makes the session forget this
        // graph. A failed fill costs only speed: the next graph takes the positions as an input
        // again.
        const auto p_len = static_cast<int32_t>(g.pos_emb->ne[1]);
        if (auto s = fill_pos_proj_memo(session, model, p_len); s) {
            engine_log(kLogError, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                       status_text(s));
        }
    }
    if (dump_enabled()) {
        char name[96];
        std::snprintf(name, sizeof(name), "stream.chunk.%d.channel_len", state.chunk_counter);
        const float value = float(state.channel_length);
        const int64_t dims[1] = {1};
        dump_host_f32(name, &value, 1, dims, 1, "streaming.channel_len");
    }
    // The dumps above use the counter in their names, so it moves on only after the last of them.
    ++state.chunk_counter;
    StreamDecoderState& decoder = session.stream.decoder;
    if (auto s = rnnt_stream_decode(model.decoder, session.encoder_output.data(), t_enc, d, decoder.predictor,
                                    decoder.last_token, decoder.frame_offset, session.n_threads, session.decoded);
        s) {
        return s;
    }
    // The two counters use different units: the decoder's offset counts encoder frames, while
    // consumed counts mel frames. Only the new mel frames are added, so an input of 25 with a
    // cache of 9 adds 16.
    decoder.frame_offset += t_enc;
    state.consumed += chunk_frames;
    return AURALIS_STATUS_OK;
}

std::vector<float> stream_attention_mask(int32_t k, int32_t t_enc, int32_t t_cache, int32_t channel_length,
                                         int32_t left, int32_t right) {
    std::vector<float> mask(size_t(k) * size_t(t_enc), kStreamMinusInfinity);
    // Chunks of right + 1 frames are counted from the first key, and a query sees its own chunk
    // plus the whole chunks that fit into left. The cache fills from its end, so keys before
    // t_cache - channel_length are still empty and stay hidden. With k = 6, t_enc = 2, t_cache =
    // 4, channel_length = 2, left = 4 and right = 1, query 0 is key 4 in chunk 2. Its range 0 to 5
    // is cut to 2 to 5.
    const int32_t f = right + 1;
    const int32_t n_left = f > 0 ? left / f : 0;
    const int32_t first_filled = t_cache - channel_length;
    for (int32_t q = 0; q < t_enc; ++q) {
        const int32_t i = k - t_enc + q;
        const int32_t g = f > 0 ? i / f : 0;
        const int32_t lo = std::max(g - n_left, 0) * f, hi = (g + 1) * f;
        for (int32_t j = std::max(lo, first_filled); j < std::min(hi, k); ++j)
            mask[size_t(q) * size_t(k) + size_t(j)] = 0.0f;
    }
    return mask;
}

void fill_stream_position_table(std::vector<float>& table, int32_t d, int32_t p_len, int32_t k) {
    table.assign(size_t(d) * size_t(p_len), 0.0f);
    for (int32_t r = 0; r < p_len; ++r) {
        // Distances run downwards from k - 1: for k = 6 the first row is 5, and with 11 rows the
        // last is -5. Even columns hold sines and odd ones cosines, with the frequency falling
        // from 1 as j grows.
        const double position = double(k - 1 - r);
        for (int32_t j = 0; j < d / 2; ++j) {
            const double omega = std::exp(-2.0 * j * std::log(10000.0) / d);
            table[size_t(r) * size_t(d) + size_t(2 * j)] = float(std::sin(position * omega));
            table[size_t(r) * size_t(d) + size_t(2 * j + 1)] = float(std::cos(position * omega));
        }
    }
}

auralis_status fill_pos_proj_memo(ParakeetSession& session, const ParakeetModel& model, int32_t p_len) {
    const ParakeetHparams& hp = model.hparams;
    const int32_t d = hp.d_model, heads = hp.n_heads;
    // Relies on the table that upload_chunk_inputs filled for a graph taking positions as an
    // input, and so has to run after such a chunk.
    if (session.pos_table.size() < size_t(d) * size_t(p_len)) {
        engine_log(kLogError, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                   session.pos_table.size(), d, p_len);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // A kept chunk graph may point at the old memo tensors, and its allocation is about to be
    // replaced, so it is dropped before the memo is released.
    session.stream.chunk_graph.forget();
    StreamCaches& caches = session.stream.cache_aware.caches;
    caches.release_memo();
    const size_t layers = model.weights.blocks.size();
    caches.memo.assign(layers, nullptr);
    // One tensor per layer, with headers only; the values go into memo_buffer and stay there for
    // later chunk graphs.
    ggml_init_params memo_params{(layers + 2) * ggml_tensor_overhead(), nullptr, true};
    caches.memo_ctx = ggml_init(memo_params);
    if (caches.memo_ctx == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    for (size_t l = 0; l < layers; ++l) {
        caches.memo[l] = ggml_new_tensor_3d(caches.memo_ctx, GGML_TYPE_F32, d / heads, p_len, heads);
        char name[64];
        std::snprintf(name, sizeof(name), "stream.pos_proj.%d", int(l));
        ggml_set_name(caches.memo[l], name);
    }
    caches.memo_buffer = ggml_backend_alloc_ctx_tensors(caches.memo_ctx, model.primary_backend);
    if (caches.memo_buffer == nullptr) {
        caches.release_memo();
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // A second, temporary context holds the graph that computes the memo, so it can be freed
    // without touching the results.
    ggml_init_params graph_params{kMemoContextBytes, nullptr, true};
    ggml_context* ctx = ggml_init(graph_params);
    if (ctx == nullptr) {
        caches.release_memo();
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kMemoGraphNodes, false);
    ggml_tensor* input = named_input(ctx, "pos_proj.pos_emb.in", d, p_len, 1, 1);
    for (size_t l = 0; l < layers; ++l) {
        ggml_tensor* p =
            mul_mat_f32(ctx, model.weights.blocks[l].linear_pos_weight, ggml_reshape_2d(ctx, input, d, p_len));
        // Splits the width into heads and moves the heads outwards, to the layout of the memo
        // tensors. With d = 512, 8 heads and 11 positions, [512, 11] becomes [64, 8, 11] and then
        // [64, 11, 8]; the cont makes the permuted view contiguous.
        p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, d / heads, heads, p_len), 0, 2, 1, 3));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, p, caches.memo[l]));
    }
    auralis_status status = allocate_parakeet_graph(session, model, graph, kStreamLogPrefix);
    if (status == AURALIS_STATUS_OK) {
        // The input has no memory until the graph is allocated, so the table is uploaded only now.
        // The byte count comes from the tensor because the table may be longer than needed.
        ggml_backend_tensor_set(input, session.pos_table.data(), 0, ggml_nbytes(input));
        status = compute_graph(&session, graph, kStreamLogPrefix, "pos_proj compute", nullptr);
    }
    // Freed before the status check so that success and failure share one release. The results are
    // already in the memo's own buffer.
    ggml_free(ctx);
    if (status != AURALIS_STATUS_OK) {
        caches.release_memo();
        return status;
    }
    // Recorded only on success. The next chunk graph is built with this length, and a graph is
    // reused only while the length stays the same.
    caches.memo_length = p_len;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
