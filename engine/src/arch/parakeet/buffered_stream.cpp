/*
 * Streams a model by re-encoding a sliding window of raw audio for each chunk and decoding only
 * the frames that are new. After start_buffered_stream, buffered_feed runs
 * parakeet_encode_buffered for each complete chunk and buffered_flush runs it once for the tail.
 * That function sizes the window, computes mel features, builds and runs an encoder graph, and
 * passes the chunk's frames to the transducer decoder. BufferedState holds the window parts and
 * the stream position, while the decoder state carries the predictor, last token and frame offset
 * from one window to the next. Nothing here trims the audio, because positions index it from the
 * stream's start.
 */
#include "arch/parakeet/buffered_stream.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/rnnt_stream_decode.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/encoder_inputs.h"
#include "runtime/run_path.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

constexpr const char* kLogPrefix = "parakeet buffered";
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Ends the dump stage a window pushed, on every way out.
struct DumpStage {
    bool pushed = false;
    ~DumpStage() {
        if (pushed) dump_pop_stage();
    }
};

// Encoder frames of n samples, as the whole-clip encoder counts them.
int64_t encoder_frames_of(const ParakeetHparams& hp, int64_t n) {
    // Each of the three stages halves the count and rounds up. With a hop of 160, 16000 samples
    // give 101 mel frames, then 51, 26 and 13 encoder frames.
    int64_t frames = n / hp.frontend.hop_length + 1;
    for (int stage = 0; stage < 3; ++stage) frames = (frames - 1) / 2 + 1;
    return frames;
}

// The window's samples: stream samples [end - size, end), zeros outside the
// received audio.
std::vector<float> window_samples(const std::vector<float>& audio, int64_t end, int64_t size) {
    std::vector<float> window(size_t(size), 0.0f);
    // The start is negative while the stream is shorter than the window. For end 10 and size 16 it
    // is -6, so samples 0 to 9 land at 6 to 15 behind six zeros.
    const int64_t first = end - size;
    for (int64_t i = std::max<int64_t>(first, 0); i < std::min<int64_t>(end, int64_t(audio.size())); ++i) {
        window[size_t(i - first)] = audio[size_t(i)];
    }
    return window;
}

// Moves the window parts on by n samples; returns the window's size.
int64_t next_window(BufferedState& b, int64_t n, bool final, int64_t extra, int32_t frame_samples) {
    // The look-ahead of the last window becomes part of this chunk. A first call with n = C + R
    // gives chunk C and right R, and later calls with n = C keep both. The final call has no
    // look-ahead left, so all that remains becomes the chunk.
    int64_t right = 0, chunk = 0;
    if (final) {
        chunk = b.last_right + n;
    } else {
        right = b.last_right + n - b.chunk_samples;
        chunk = b.chunk_samples;
    }
    // What was left context and chunk before is now left context, cut to fit the limit. Counted in
    // frames with L = 10, C = 4 and R = 2, the left part grows 0, 4, 8 and then 10, where 8 + 4 +
    // 4 + 2 = 18 exceeds the limit of 16 by 2. The extra zeros are added after this cut, so they
    // do not shorten the left context.
    const int64_t limit = int64_t(b.left_samples) + b.chunk_samples + b.right_samples;
    const int64_t excess = std::max<int64_t>(0, b.last_left + b.last_chunk + chunk + right - limit);
    int64_t left = b.last_left + b.last_chunk - excess;
    // Whole frames of left context keep the window on the stream's frame grid,
    // so the chunk's first frame is the next undecoded one.
    left -= left % frame_samples;
    b.last_left = left;
    b.last_chunk = chunk + extra;
    b.last_right = right;
    return b.last_left + b.last_chunk + b.last_right;
}

auralis_status upload_window_inputs(ParakeetSession& session, const ParakeetModel& model,
                                    const ParakeetEncoderGraph& parakeet, int32_t v) {
    const EncoderGraph& g = parakeet.encoder;
    const ParakeetHparams& hp = model.hparams;
    const BufferedState& b = session.stream.buffered;
    upload_values(g.mel_in, session.mel);
    const auto t = static_cast<int32_t>(g.output->ne[1]);
    // The table is centred: of p rows, row (p - 1) / 2 stands for distance zero.
    if (g.pos_emb_in != nullptr) {
        const int64_t p = g.pos_emb_in->ne[1];
        fill_position_table(session.pos_table, session.inv_freq, hp.d_model, p, (p - 1) / 2);
        upload_values(g.pos_emb_in, session.pos_table);
    }
    // The output can have more frames than the audio fills. By the count in encoder_frames_of, six
    // frames of 1280 samples at hop 160 give 49, 25, 13 and then 7 frames, so the mask is 1 for
    // the first six and 0 for the seventh.
    if (g.conv_pad_mask != nullptr) {
        std::vector<float> mask(size_t(t), 0.0f);
        std::fill(mask.begin(), mask.begin() + std::clamp(v, 0, t), 1.0f);
        upload_values(g.conv_pad_mask, mask);
        const int64_t dims[1] = {t};
        dump_host_f32("enc.conv.pad_mask", mask.data(), t, dims, 1, "encoder.conv.pad_mask");
    }
    if (g.chunked_mask_in != nullptr) {
        upload_values(g.chunked_mask_in, buffered_attention_mask(t, v, b.left_frames, b.chunk_frames, b.right_frames));
    }
    return upload_prompt(parakeet, hp, session.stream.params.language, kLogPrefix);
}

// Decodes frames skip .. skip + n_dec - 1 of the window's encoder output.
auralis_status decode_window(ParakeetSession& session, const ParakeetModel& model, int32_t t_enc, int32_t d,
                             bool final) {
    const BufferedState& b = session.stream.buffered;
    StreamDecoderState& decoder = session.stream.decoder;
    const int32_t frame_samples = buffered_frame_samples(model.hparams);
    // The left context is a whole number of frames, so this division is exact and lands on the
    // first frame not yet decoded.
    const auto skip = static_cast<int32_t>(b.last_left / frame_samples);
    if (t_enc <= skip) return AURALIS_STATUS_OK;
    const int32_t available = t_enc - skip;
    int64_t n_dec = std::min<int64_t>(available, b.last_chunk / frame_samples);
    if (final) {
        // The zeros after the end of the audio add frames the clip does not have.
        const int64_t frames = encoder_frames_of(model.hparams, session.stream.samples_received);
        // The clip's total frame count less those already decoded. If the clip has 13 frames and 8
        // are done, at most 5 are decoded here, however many the zero padding produced.
        n_dec = std::min<int64_t>(available, frames - decoder.frame_offset);
    }
    if (n_dec <= 0) return AURALIS_STATUS_OK;
    const float* frames = session.encoder_output.data() + size_t(skip) * size_t(d);
    const int64_t dims[2] = {n_dec, d};
    dump_host_f32("enc_out", frames, n_dec * d, dims, 2, "buffered_streaming.enc_out");
    const int64_t start = ggml_time_us();
    if (auto s = rnnt_stream_decode(model.decoder, frames, static_cast<int32_t>(n_dec), d, decoder.predictor,
                                    decoder.last_token, decoder.frame_offset, session.n_threads, session.decoded);
        s) {
        return s;
    }
    session.decode_us += ggml_time_us() - start;
    // Moves on only after a successful decode. The final window relies on this being the number of
    // frames decoded since the stream began.
    decoder.frame_offset += static_cast<int32_t>(n_dec);
    return AURALIS_STATUS_OK;
}

}  // namespace

int32_t buffered_frame_samples(const ParakeetHparams& hp) { return hp.frontend.hop_length * hp.subsampling_factor; }

void start_buffered_stream(ParakeetSession& session, const ParakeetHparams& hp, int32_t left, int32_t chunk,
                           int32_t right) {
    const int32_t frame_samples = buffered_frame_samples(hp);
    BufferedState& b = session.stream.buffered;
    // The whole state is reset before the sizes are set. The audio buffer and the decoder state
    // are not touched here, so a new stream needs those reset separately.
    b = BufferedState{};
    b.left_frames = left;
    b.chunk_frames = chunk;
    b.right_frames = right;
    b.left_samples = left * frame_samples;
    b.chunk_samples = chunk * frame_samples;
    b.right_samples = right * frame_samples;
}

auralis_status buffered_feed(ParakeetSession& session, const ParakeetModel& model) {
    BufferedState& b = session.stream.buffered;
    bool encoded = false;
    for (;;) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        // The first window has to wait for its look-ahead too; after that, each window needs only
        // C new samples because its chunk starts with audio that was look-ahead before.
        const int64_t need = b.started ? b.chunk_samples : int64_t(b.chunk_samples) + b.right_samples;
        if (b.position + need > int64_t(session.stream.audio.size())) break;
        if (auto s = parakeet_encode_buffered(session, model, need, false, 0); s) return s;
        encoded = true;
    }
    // The position includes look-ahead that is encoded but not decoded, so that is taken off. With
    // C = 5120 and R = 2560 samples at 16 kHz, the first window ends at 7680 and reports 320000
    // microseconds.
    if (encoded) {
        session.stream_counters.audio_decoded_us =
            (b.position - b.last_right) * 1000000 / model.frontend->config.sample_rate;
    }
    return AURALIS_STATUS_OK;
}

auralis_status buffered_flush(ParakeetSession& session, const ParakeetModel& model) {
    const BufferedState& b = session.stream.buffered;
    const auto received = int64_t(session.stream.audio.size());
    // Even when no new samples remain, look-ahead from the last window is still undecoded and
    // needs a final window with n = 0. That window sets the look-ahead to zero, so a second flush
    // returns here.
    if (b.position >= received && b.last_right <= 0) return AURALIS_STATUS_OK;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    return parakeet_encode_buffered(session, model, received - b.position, true, b.right_samples);
}

auralis_status parakeet_encode_buffered(ParakeetSession& session, const ParakeetModel& model, int64_t n, bool final,
                                        int64_t extra) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (model.frontend == nullptr) {
        engine_log(kLogError, "parakeet buffered: model has no MelFrontend");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHparams& hp = model.hparams;
    const int32_t frame_samples = buffered_frame_samples(hp);
    if (frame_samples <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    BufferedState& b = session.stream.buffered;
    // next_window updates the parts in b, and decode_window later reads them. The window's end is
    // computed from the position before this call advances it.
    const int64_t size = next_window(b, n, final, extra, frame_samples);
    const std::vector<float> window = window_samples(session.stream.audio, b.position + n + extra, size);

    // Declared ahead of the steps that can fail, so its destructor ends the dump stage on the
    // error returns as well.
    DumpStage stage;
    if (dump_enabled()) {
        char prefix[48];
        std::snprintf(prefix, sizeof(prefix), "stream.chunk.%d.", b.chunk_counter);
        dump_push_stage(prefix);
        stage.pushed = true;
        const int64_t dims[1] = {size};
        dump_host_f32("audio_in", window.data(), size, dims, 1, "buffered_streaming.audio_in");
    }
    const int64_t start = ggml_time_us();
    int32_t mels = 0, frames = 0;
    if (auto s = model.frontend->compute(window.data(), window.size(), session.mel, mels, frames, 0, 0); s) {
        engine_log(kLogError, "parakeet buffered: MelFrontend::compute failed (%s)", status_text(s));
        return s;
    }
    session.frontend_us += ggml_time_us() - start;

    if (auto s = fresh_parakeet_context(session, kLogPrefix); s) return s;
    // Counts the whole encoder frames the window's samples fill. Both the graph builder and the
    // masks take this number, so they agree on where the audio ends.
    const auto valid = static_cast<int32_t>(size / frame_samples);
    const EncoderWindow range{b.left_frames, b.chunk_frames, b.right_frames, valid};
    const ParakeetEncoderGraph parakeet =
        build_parakeet_encoder(session.compute_ctx, model.weights, hp, frames, attention_element_type(session.kv_type),
                               model.backend_name.c_str(), 1, false, &range);
    const EncoderGraph& g = parakeet.encoder;
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_parakeet_graph(session, model, g.graph, kLogPrefix); s) return s;
    if (auto s = upload_window_inputs(session, model, parakeet, valid); s) return s;
    int64_t elapsed = 0;
    if (auto s = compute_graph(&session, g.graph, kLogPrefix, "sched_graph_compute", &elapsed); s) return s;
    session.encode_us += elapsed;
    session.last_encoder_output = g.output;
    if (dump_enabled()) {
        dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        dump_encoder_stages(parakeet);
    }

    const auto t_enc = static_cast<int32_t>(g.output->ne[1]);
    const auto d = static_cast<int32_t>(g.output->ne[0]);
    if (t_enc <= 0) {
        engine_log(kLogError, "parakeet buffered: encoder produced %d frames", t_enc);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Frames lie one after another with d floats each, which is what lets decode_window skip the
    // left context by moving a pointer.
    session.encoder_output.resize(size_t(d) * size_t(t_enc));
    ggml_backend_tensor_get(g.output, session.encoder_output.data(), 0, session.encoder_output.size() * sizeof(float));
    if (auto s = decode_window(session, model, t_enc, d, final); s) return s;
    // Position, counter and started flag change only after the window has been decoded; an error
    // return above leaves these three as they were.
    b.position += n;
    ++b.chunk_counter;
    b.started = true;
    return AURALIS_STATUS_OK;
}

std::vector<float> buffered_attention_mask(int32_t t, int32_t v, int32_t left, int32_t chunk, int32_t right) {
    std::vector<float> mask(size_t(t) * size_t(t), kMinusInfinity);
    // Rows are grouped into chunks counted from the window's first frame. For t = 7, v = 6, L = 2,
    // C = 2 and R = 1, row 3 is in group 1 and sees keys 0 to 4. Row 5 is in group 2 and sees 2 to
    // 5, since its upper end of 6 is cut to the last audio frame. Row 6 lies past the audio and
    // sees 0 to 5.
    const int32_t keys = std::min(v, t);
    const int32_t c = std::max(chunk, 1);
    for (int32_t r = 0; r < t; ++r) {
        const int32_t g = r / c;
        int32_t lo = std::max(g * c - left, 0), hi = std::min((g + 1) * c + right - 1, keys - 1);
        // Frames past the window's audio see all audio frames: a row of
        // -infinity alone would make the softmax NaN, and the NaN would reach
        // every frame through the next layer's values.
        if (r >= keys) {
            lo = 0;
            hi = keys - 1;
        }
        for (int32_t k = lo; k <= hi; ++k) mask[size_t(r) * size_t(t) + size_t(k)] = 0.0f;
    }
    return mask;
}

}  // namespace auralis
