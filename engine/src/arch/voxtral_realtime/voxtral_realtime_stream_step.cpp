/*
 * Carries a stream forward by one step: it cuts a window of padded samples, makes mel frames, runs
 * the conv front and encoder chunks, prefills the decoder once enough embeddings exist, decodes
 * one token per further embedding and publishes the text. The stages meet in session.stream, where
 * mel_consumed, embeddings_produced and position say how far each has come, so a later step
 * continues from there. The order in stream_step matters: decoding needs the new embeddings, and
 * only after it may consumed rows be dropped. Once decoding is over, later audio is counted and
 * thrown away without being encoded.
 */
#include "arch/voxtral_realtime/voxtral_realtime_stream_step.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/decoding/greedy.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::voxtral_realtime {

namespace {

constexpr size_t kSmallGraphBytes = size_t{64} << 20;
constexpr GraphLabel kStreamGraphs{kLogPrefix, "stream"};
constexpr int32_t kStepSchedulerNodes = 16384;
constexpr int32_t kLeftContextFrames = 4;
constexpr int32_t kStepDumpLaterTokens = 7;

// The geometry of the step in padded samples and tokens.
struct StepPlan {
    int32_t spt = 0;          // samples per audio token
    int64_t left = 0;         // samples of left padding
    int64_t received = 0;     // samples received since the stream began
    int32_t first_frame = 0;  // absolute mel frame of the window's first frame
    int32_t usable = 0;       // mel frames up to which the step may encode
    int32_t frames = 0;       // frames the front end gave for the window
};

// The length of pad_prompt: one bos, the left pads and the delay. With 32 left pads and a delay of
// 6 it is 39, and the prefill needs as many audio embeddings.
int32_t prompt_length(const Model& model, const StreamState& st) { return model.left_pad_tokens + st.delay + 1; }

int32_t sample_rate(const Model& model) { return std::max(model.hparams.frontend.sample_rate, 1); }

// Either end-of-stream was given or the next position would pass the model's limit. Both are
// permanent for the stream.
bool decoding_over(const StreamState& st, const Model& model) {
    return st.eos_seen || (st.prefilled && st.position >= model.hparams.decoder.max_position_embeddings);
}

std::vector<ggml_fp16_t> masked_row(size_t n) { return std::vector<ggml_fp16_t>(n, ggml_fp32_to_fp16(-INFINITY)); }

// The end of the window in padded samples.
int64_t window_end(const StepPlan& p, const StreamState& st, bool final) {
    // Right padding is added only at the end, since more audio may still follow. The received
    // samples are first rounded up to whole tokens: at 1280 samples per token, 3000 become 3840,
    // and the delay and extra tokens of silence follow.
    if (!final) return p.left + p.received;
    const int64_t whole = (p.received + p.spt - 1) / p.spt * p.spt;
    return p.left + whole + int64_t{st.delay + kRightPadExtraTokens} * p.spt;
}

// The window's samples from padded index `start` to `end`, silence outside
// the received audio; then the buffered samples before `start` are dropped.
std::vector<float> take_window(StreamState& st, const StepPlan& p, int64_t start, int64_t end) {
    // The window starts as silence, and only the part that overlaps received audio is filled. A
    // padded index x is found in the buffer at x - left - pcm_dropped.
    std::vector<float> window(size_t(end - start), 0.0f);
    const int64_t from = std::max(start, p.left), to = std::min(p.left + p.received, end);
    for (int64_t x = from; x < to; ++x) window[size_t(x - start)] = st.pcm[size_t(x - p.left - st.pcm_dropped)];
    // Samples before this window's start are not needed again, because mel_consumed does not go
    // back and so later windows start no earlier. pcm_dropped grows by the same amount, which
    // keeps the index rule above true.
    if (start > p.left + st.pcm_dropped) {
        const int64_t drop = std::min<int64_t>(start - p.left - st.pcm_dropped, int64_t(st.pcm.size()));
        st.pcm.erase(st.pcm.begin(), st.pcm.begin() + std::ptrdiff_t(drop));
        st.pcm_dropped += drop;
    }
    return window;
}

// A and B: the window of new audio and its mel frames. `ready` is false
// when the step has nothing to encode.
auralis_status mel_window(Session& session, const Model& model, bool final, StepPlan& p, bool& ready) {
    StreamState& st = session.stream;
    const FrontendHparams& fe = model.hparams.frontend;
    ready = false;
    // The window reaches back up to four frames before the first unconsumed one. With 100 frames
    // consumed it starts at frame 96, which at a hop of 160 is padded sample 15360; near the start
    // it is held at frame 0.
    p.first_frame = std::max(st.mel_consumed - kLeftContextFrames, 0);
    const int64_t start = int64_t{p.first_frame} * fe.hop_length, end = window_end(p, st, final);
    if (end <= start) return AURALIS_STATUS_OK;
    const std::vector<float> window = take_window(st, p, start, end);
    const int64_t t0 = ggml_time_us();
    int32_t mels = 0;
    const auralis_status s =
        model.frontend->compute(window.data(), window.size(), session.mel, mels, p.frames, session.n_threads, 0);
    st.times.mel_us += ggml_time_us() - t0;
    if (s != AURALIS_STATUS_OK) return s;
    if (mels != model.hparams.encoder.num_mel_bins) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Counts the frames whose analysis window lies wholly inside the audio so far. With a window
    // of 400, a hop of 160 and 16000 samples that is 15600 / 160 + 1 = 98. Frames past it would
    // change once more audio arrives, so they wait for a later step; the final step takes all of
    // them.
    const int64_t complete = std::max<int64_t>((end - fe.win_length) / fe.hop_length + 1, 0);
    p.usable = final ? p.first_frame + p.frames : int32_t(std::min<int64_t>(p.first_frame + p.frames, complete));
    if (p.usable <= kLeftContextFrames) return AURALIS_STATUS_OK;
    // The tokens that the whole stream's frames can fill: the stride-2 convolution halves them and
    // the projector groups the result. 800 frames give 400 positions and, at a factor of 4, 100
    // tokens.
    if (final) st.final_cap = ((p.usable - 2) / 2 + 1) / model.hparams.projector.downsample_factor;
    ready = true;
    return AURALIS_STATUS_OK;
}

// C and D: the conv front over the new whole groups of frames, then encoder
// chunks over its rows.
auralis_status encode_new_frames(Session& session, const Model& model, const StepPlan& p) {
    StreamState& st = session.stream;
    MelFrames mel;
    // The pointer borrows session.mel, so that buffer must stay unchanged while conv_front runs.
    // `first` gives the absolute number of its first frame.
    mel.values = session.mel.data();
    mel.first = p.first_frame;
    mel.frames = p.frames;
    mel.usable = p.usable;
    if (auto s = conv_front(session, model, st, mel, kStreamGraphs); s) return s;
    return encode_waiting_rows(session, model, st, kStreamGraphs);
}

// E: the prefill of the pad prompt over the first audio embeddings.
auralis_status prefill_stream(Session& session, const Model& model, bool dumping) {
    StreamState& st = session.stream;
    const std::vector<int32_t> prompt = pad_prompt(model, st.delay);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    // The decoder starts from an empty cache: the prompt's rows go in from slot 0.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    session.kv.n_used = session.kv.n_valid = 0;
    if (auto s = fresh_context(session, kSmallGraphBytes); s) return s;
    const PrefillGraph g = prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                         session.ada.scale_all, int32_t(prompt.size()), session.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The prompt is paired with the embeddings from row 0. They are all still there, because
    // nothing is dropped while position is 0.
    const auto upload = [&] { upload_prefill(g, prompt, st.embeddings); };
    if (auto s = compute_graph(session, model, kStreamGraphs, g.graph, upload, nullptr); s) return s;
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    if (dumping) st.prefill_logits = logits;
    const int32_t token = argmax_vector(logits);
    session.kv.n_used = session.kv.n_valid = g.T;
    // The first token is stored even when it is end-of-stream, unlike in decode_one;
    // tokens_to_text leaves that id out of the text.
    st.output.push_back(token);
    st.last_token = token;
    // The prefill used audio rows 0 to T - 1, so the next one to decode is row T.
    st.position = g.T;
    st.prefilled = true;
    st.eos_seen = token == model.eos_id;
    return AURALIS_STATUS_OK;
}

// The step mask of position `pos` on a ring of d slots.
void open_ring_rows(std::vector<ggml_fp16_t>& mask, int32_t pos, int32_t window) {
    const int64_t d = int64_t(mask.size());
    std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
    for (int64_t i = std::max(int64_t{pos} - window + 1, int64_t{0}); i <= pos; ++i) {
        mask[size_t(i % d)] = ggml_fp32_to_fp16(0.0f);
    }
}

auralis_status decode_one(Session& session, const Model& model, const StepGraph& g, std::vector<ggml_fp16_t>& mask,
                          bool dumping) {
    StreamState& st = session.stream;
    const int32_t pos = st.position, d = g.n_kv;
    // Once the ring is full this overwrites the row of position pos - d, which already lies
    // outside the attention window.
    const int64_t slot = pos % d;
    open_ring_rows(mask, pos, model.hparams.decoder.sliding_window);
    // `embeddings` begins at audio token first_retained, not at 0: position 120 with
    // first_retained 118 reads row 2.
    const size_t row = size_t(pos - st.first_retained) * size_t(model.hparams.decoder.hidden_size);
    ggml_backend_tensor_set(g.input_id, &st.last_token, 0, sizeof st.last_token);
    ggml_backend_tensor_set(g.audio_in, st.embeddings.data() + row, 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (const ggml_status s = ggml_backend_sched_graph_compute(session.sched, g.graph); s != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "voxtral_realtime: stream graph compute failed (%d)", int(s));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // The logits of a single later position are kept for the dumps: position 46 for a prompt of
    // 39.
    if (dumping && pos == prompt_length(model, st) + kStepDumpLaterTokens) {
        st.step_logits.resize(size_t(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, st.step_logits.data(), 0, ggml_nbytes(g.logits));
    }
    int32_t token = 0;
    // The graph picks the token itself, so a normal pass fetches one integer and not the whole row
    // of logits.
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    st.last_token = token;
    st.position = pos + 1;
    session.kv.n_used = session.kv.n_valid = std::min(pos + 2, d);
    // End-of-stream stops the loop in decode_steps and is not stored, but the position still moves
    // on.
    if (token == model.eos_id) {
        st.eos_seen = true;
    } else {
        st.output.push_back(token);
    }
    return AURALIS_STATUS_OK;
}

void warn_truncated(Session& session, const Model& model, int32_t limit) {
    const StreamState& st = session.stream;
    const int32_t cap = model.hparams.decoder.max_position_embeddings;
    // Warns only when the position limit, and not the end of the available audio, stopped
    // decoding. `truncated` keeps it to one line per stream, as begin clears it.
    if (cap >= limit || st.eos_seen || st.position < cap || session.truncated) return;
    session.truncated = true;
    engine_log(kLogWarning,
               "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
               "be incomplete.",
               cap);
}

// F: one decoder position per audio embedding not yet decoded.
auralis_status decode_steps(Session& session, const Model& model, bool final, bool dumping) {
    // The one-token graph is built and allocated once per call, then run again for each position
    // with fresh inputs. The ring size is the cache's real n_ctx, which can be larger than the
    // sliding window.
    StreamState& st = session.stream;
    const int32_t d = session.kv.n_ctx;
    if (auto s = fresh_context(session, kSmallGraphBytes); s) return s;
    const StepGraph g = step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.ada.scale_all,
                                   d, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (session_scheduler(&session, model.devices.backends, kStepSchedulerNodes, kLogPrefix) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // The scheduler may still hold the allocation of an earlier graph, so it is reset before this
    // one is allocated.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, 0, -1)) {
        engine_log(kLogError, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    default_thread_count(session.sched, session.n_threads);
    // Decoding stops at the smallest of three bounds: the embeddings made, the final cap in the
    // last step and the model's position limit. With 130 embeddings and a final cap of 128 it ends
    // before position 128.
    int32_t limit = st.embeddings_produced;
    if (final && st.final_cap >= 0) limit = std::min(st.final_cap, limit);
    const int32_t end = std::min(model.hparams.decoder.max_position_embeddings, limit);
    std::vector<ggml_fp16_t> mask = masked_row(size_t(d));
    while (st.position < end && !st.eos_seen) {
        // An abort is seen between tokens, so output, position and last_token still agree with
        // each other.
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        if (auto s = decode_one(session, model, g, mask, dumping); s) return s;
    }
    warn_truncated(session, model, limit);
    return AURALIS_STATUS_OK;
}

// E and F.
auralis_status decode_new_embeddings(Session& session, const Model& model, bool final, bool dumping) {
    StreamState& st = session.stream;
    const int64_t t0 = ggml_time_us();
    // Before the embeddings cover the prompt, steps only encode. Both branches can run in one
    // step: with 50 embeddings and a prompt of 39, the prefill uses rows 0 to 38 and decoding goes
    // on from 39 to 49.
    if (!st.prefilled && st.embeddings_produced >= prompt_length(model, st)) {
        if (auto s = prefill_stream(session, model, dumping); s) return s;
    }
    if (st.prefilled && !st.eos_seen && st.position < st.embeddings_produced) {
        if (auto s = decode_steps(session, model, final, dumping); s) return s;
    }
    st.times.decoder_us += ggml_time_us() - t0;
    return AURALIS_STATUS_OK;
}

void drop_consumed_embeddings(StreamState& st, const Model& model) {
    // Rows before `position` are finished with. With first_retained 39 and position 45, six rows
    // go and first_retained becomes 45. Before the prefill the difference is 0 and nothing is
    // dropped; the upper clamp keeps the erase inside the buffer.
    const int64_t rows = std::clamp<int64_t>(int64_t{st.position} - st.first_retained, 0,
                                             int64_t(st.embeddings.size()) / model.hparams.decoder.hidden_size);
    st.embeddings.erase(st.embeddings.begin(),
                        st.embeddings.begin() + std::ptrdiff_t(rows * model.hparams.decoder.hidden_size));
    st.first_retained += int32_t(rows);
}

double percent(int64_t part, int64_t sum) { return sum > 0 ? 100.0 * double(part) / double(sum) : 0.0; }

void log_stream_timing(const Session& session, const Model& model) {
    const StreamState& st = session.stream;
    const StreamTimes& t = st.times;
    const int64_t sum = t.mel_us + t.conv_us + t.encoder_us + t.decoder_us;
    engine_log(kLogDebug,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               double(t.mel_us) / 1000.0, percent(t.mel_us, sum), double(t.conv_us) / 1000.0, percent(t.conv_us, sum),
               double(t.encoder_us) / 1000.0, percent(t.encoder_us, sum), double(t.encoder_compute_us) / 1000.0,
               double(t.encoder_us - t.encoder_compute_us) / 1000.0, double(t.decoder_us) / 1000.0,
               percent(t.decoder_us, sum), double(sum) / 1000.0);
    engine_log(kLogDebug,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.pcm.size(), double(st.pcm.size()) / double(sample_rate(model)),
               st.embeddings.size() / size_t(std::max(model.hparams.decoder.hidden_size, 1)), st.embeddings_produced);
}

void dump_stream(const StreamState& st, const Model& model) {
    const int64_t hidden = model.hparams.decoder.hidden_size;
    if (st.embeddings_produced > 0 && !st.embeddings.empty()) {
        // The row count is taken from the buffer, which holds the stream from its first token when
        // keep_embeddings has held back the dropping.
        const int64_t dims[2] = {hidden, int64_t(st.embeddings.size()) / hidden};
        dump_host_f32("proj.out", st.embeddings.data(), int64_t(st.embeddings.size()), dims, 2, "proj");
    }
    const std::pair<const char*, const std::vector<float>*> rows[] = {{"stream.logits_raw", &st.prefill_logits},
                                                                      {"stream.logits_raw.gen8", &st.step_logits}};
    for (const auto& [name, logits] : rows) {
        if (logits->empty()) continue;
        const int64_t dims[1] = {int64_t(logits->size())};
        dump_host_f32(name, logits->data(), int64_t(logits->size()), dims, 1, "stream");
    }
}

// The progress counters after a step: audio received, and the audio whose
// tokens the decoder has given (positions past the prompt's delay).
void count_progress(Session& session, const Model& model, int64_t received, bool changed) {
    const StreamState& st = session.stream;
    const int64_t sr = sample_rate(model), spt = samples_per_token(model.hparams);
    // Positions up to the left pads and the delay stand for no received audio. At position 45 with
    // 32 pads and a delay of 6, 7 tokens are decoded: 8960 samples at 1280 each, or 560 ms at
    // 16000 Hz.
    const int64_t decoded_tokens = std::max<int64_t>(int64_t{st.position} - model.left_pad_tokens - st.delay, 0);
    // The right padding of the final step also yields tokens, so the figure is held to the audio
    // really received.
    const int64_t decoded = std::min(decoded_tokens * spt, received);
    StreamCounters& c = session.stream_counters;
    // The revision moves only when the text differs, so a caller can compare it to see whether
    // there is something new.
    if (changed) ++c.revision;
    c.n_segments = 1;
    // Multiplying before dividing keeps fractions of a second; the product is 64-bit.
    c.audio_received_us = received * 1000000 / sr;
    c.audio_decoded_us = decoded * 1000000 / sr;
}

// G: drops what the decoder consumed and publishes the text.
void complete_step(Session& session, const Model& model, bool final, bool dumping, int64_t received,
                   const std::string& previous, bool* text_changed) {
    StreamState& st = session.stream;
    // While dumping, the rows stay so that the final dump can write them from the start.
    if (!st.keep_embeddings) drop_consumed_embeddings(st, model);
    if (final && env_flag("AURALIS_VOXTRAL_REALTIME_STREAM_TIMING")) log_stream_timing(session, model);
    if (final && dumping) dump_stream(st, model);
    // The text is rebuilt from all tokens so far rather than appended to, so the new result
    // replaces the earlier one in full.
    set_stream_result(session, tokens_to_text(model, st.output), received * 1000 / sample_rate(model));
    const bool differs = session.text != previous;
    count_progress(session, model, received, differs);
    // The final step reports a change even when the text is the same.
    if (text_changed != nullptr) *text_changed = final || differs;
}

}  // namespace

// Replaces the session's result with one segment from 0 to `end_ms` holding the whole text. No
// finer times are known, hence the timestamp kind NONE.
void set_stream_result(Session& session, const std::string& text, int64_t end_ms) {
    session.text = text;
    session.segments.clear();
    auralis_segment segment;
    segment.text = text;
    segment.start_ms = 0;
    segment.end_ms = end_ms;
    session.segments.push_back(segment);
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
}

auralis_status stream_step(Session& session, const Model& model, bool final, bool* text_changed) {
    if (text_changed != nullptr) *text_changed = false;
    StreamState& st = session.stream;
    const bool dumping = dump_enabled();
    // Copied before any stage runs, because publishing overwrites session.text and the change flag
    // needs the old text.
    const std::string previous = session.text;
    if (model.frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A final step goes on even with an empty buffer: the tokens still owed by the delay come out
    // of the right padding.
    if (st.pcm.empty() && !final) return AURALIS_STATUS_OK;
    StepPlan plan;
    plan.spt = samples_per_token(model.hparams);
    plan.left = int64_t{model.left_pad_tokens} * plan.spt;
    // Dropped samples count too, so this is the stream's total length and places the buffer in the
    // padded signal.
    plan.received = st.pcm_dropped + int64_t(st.pcm.size());
    if (decoding_over(st, model)) {
        // Nothing more reaches the decoder: new audio is dropped unencoded.
        st.pcm_dropped += int64_t(st.pcm.size());
        st.pcm.clear();
        st.conv_rows.clear();
        if (!st.keep_embeddings) {
            st.embeddings.clear();
            // With the rows gone, the next row to arrive would be token embeddings_produced, so
            // first_retained has to say so.
            st.first_retained = st.embeddings_produced;
        }
        complete_step(session, model, final, dumping, plan.received, previous, text_changed);
        return AURALIS_STATUS_OK;
    }
    bool ready = false;
    // With nothing to encode this returns OK and leaves the text and the counters as they were.
    if (auto s = mel_window(session, model, final, plan, ready); s || !ready) return s;
    if (auto s = encode_new_frames(session, model, plan); s) return s;
    if (auto s = decode_new_embeddings(session, model, final, dumping); s) return s;
    complete_step(session, model, final, dumping, plan.received, previous, text_changed);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral_realtime
