// The multitalker run's default path: one cache-aware stream per active
// speaker over the chunks of the whole clip, each speaker's stream seeing
// only the chunks near its speech.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "arch/parakeet/cache_aware_stream.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "arch/parakeet/speaker_supervision.h"
#include "base/log.h"
#include "runtime/result_assembly.h"

namespace auralis {

namespace {

// One speaker's stream, swapped into the session around each of its chunks.
struct SpeakerStreamState {
    int32_t speaker = 0;
    // Activity and background cover the whole clip, one value per diarization frame, so a chunk
    // takes its part by offset.
    std::vector<float> activity;
    std::vector<float> background;
    CacheAwareState cache_aware;
    StreamDecoderState decoder;
    std::vector<DecodedToken> decoded;
    auralis_run_params params{};
    std::vector<int32_t> frame_map;  // the clip's encoder frame of each frame of the stream
    // Set once a chunk has succeeded; until then speaker_chunk sets up the caches after swapping
    // this state in.
    bool initialised = false;
};

// With a right context of 3, 8 mel frames per encoder frame and 1 first sampling frame, m is 4,
// the first chunk has 3 * 8 + 1 = 25 mel frames and a later one 4 * 8 = 32.
struct ChunkGeometry {
    int32_t m = 0;   // encoder frames per chunk
    int32_t z = 0;   // mel frames per encoder frame
    int32_t m0 = 0;  // mel frames of the first chunk
    int32_t c0 = 0;  // pre-encode cache of a later chunk
    int32_t d0 = 0;  // encoder frames dropped from a later chunk
};

// One chunk: its own mel frames start at o, its window spans [g, e).
struct ChunkWindowSpan {
    int32_t i = 0, o = 0, g = 0, e = 0;
};

// The variable is read at the first call and kept for the life of the process; being set is
// enough, whatever its value.
bool reference_background() {
    static const bool compat = std::getenv("AURALIS_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return compat;
}

// The exchange is its own inverse: the first call puts the speaker's state into the session and
// parks the session's own in st, the second puts both back. Calls must therefore come in pairs, on
// failure too.
void swap_into(ParakeetSession& session, SpeakerStreamState& st) {
    swap(session.stream.cache_aware, st.cache_aware);
    std::swap(session.stream.decoder, st.decoder);
    std::swap(session.decoded, st.decoded);
    std::swap(session.stream.params, st.params);
    // The kept chunk graph reads the caches of the stream that built it.
    session.stream.chunk_graph.forget();
}

// The window includes the chunk before, so a speaker's stream runs one chunk beyond its speech.
// With m = 4 and speech in frame 5 alone, chunks 1 and 2 take part and chunk 3, looking at [8,
// 16), does not.
bool takes_part(const SpeakerProbabilities& p, int32_t speaker, const ChunkGeometry& geo, int32_t i) {
    return p.active_in(speaker, geo.m * (i - 1), geo.m * (i + 1));
}

// The window's mel frames; masked mode blanks the frames the speaker does
// not speak in.
std::vector<float> window_mel(const ParakeetSession& session, int32_t n_mels, int32_t n_frames,
                              const ChunkWindowSpan& w, const ChunkGeometry& geo, const SpeakerProbabilities* masked,
                              int32_t speaker) {
    const int32_t t = w.e - w.g, own = w.o - w.g;
    std::vector<float> mel(size_t(n_mels) * size_t(t));
    for (int32_t k = 0; k < t; ++k) {
        // Integer division rounds toward zero, so a cached mel frame just before the chunk would
        // also map to the chunk's first encoder frame; the test k >= own below excludes it, and
        // keeps a negative frame from being read.
        const int32_t frame = (k - own) / geo.z + geo.m * w.i;
        const bool counts =
            masked == nullptr || (k >= own && frame < masked->frames && masked->at(frame, speaker) > kSpeakerActive);
        for (int32_t b = 0; b < n_mels; ++b) {
            float v = session.mel[size_t(b) * size_t(n_frames) + size_t(w.g + k)];
            if (masked != nullptr) {
                // The zero test comes first, so that a value that was already 0 becomes
                // kSilentMelValue in speaking and silent frames alike, while the 0 written for a
                // blanked frame stays 0.
                if (v == 0.0f) {
                    v = kSilentMelValue;
                } else if (!counts) {
                    v = 0.0f;
                }
            }
            mel[size_t(b) * size_t(t) + size_t(k)] = v;
        }
    }
    return mel;
}

// The reference rule: the first M columns' activity, M the speakers taking
// part in the chunk.
std::vector<float> reference_background_mask(const SpeakerProbabilities& p, int32_t speaker, int32_t first, int32_t n,
                                             int32_t taking_part) {
    std::vector<float> mask(size_t(n), 0.0f);
    // M counts speakers but selects columns from 0 up, whoever they belong to: if speakers 1 and 3
    // take part, M is 2 and the mask for speaker 3 comes from columns 0 and 1.
    for (int32_t k = 0; k < std::min(taking_part, p.speakers); ++k) {
        if (k == speaker) continue;
        for (int32_t f = 0; f < n; ++f) {
            if (p.at(first + f, k) > kSpeakerActive) mask[size_t(f)] = 1.0f;
        }
    }
    return mask;
}

// Works on whatever state the session holds, so the speaker's state must be swapped in first; the
// fresh caches and decoder then leave with it at the next swap.
auralis_status start_speaker_stream(ParakeetSession& session, const ParakeetModel& model) {
    if (auto s = init_caches(session, model); s) return s;
    const ParakeetHparams& hp = model.hparams;
    start_cache_aware_stream(session, cache_aware_geometry(hp, hp.att_context_left, hp.att_context_right));
    session.stream.decoder = StreamDecoderState{};
    session.decoded.clear();
    return AURALIS_STATUS_OK;
}

struct ChunkContext {
    ParakeetSession& session;
    const ParakeetModel& model;
    const SpeakerProbabilities& p;
    const ChunkGeometry& geo;
    bool gathered;
    int32_t n_mels, n_frames;
    // Filled in by run_chunks for each chunk; the reference background rule is its one reader.
    int32_t taking_part;
};

// One chunk of one speaker's stream.
auralis_status speaker_chunk(const ChunkContext& c, SpeakerStreamState& st, const ChunkWindowSpan& w) {
    // The two modes tell the encoder about the speaker differently: gathered mode leaves the mel
    // frames untouched and passes masks, the other blanks mel frames and passes none.
    const std::vector<float> mel =
        window_mel(c.session, c.n_mels, c.n_frames, w, c.geo, c.gathered ? nullptr : &c.p, st.speaker);
    // The matrix may end inside or before this chunk: with m = 4 and 10 frames, chunk 2 has n = 2
    // and chunk 3 has n = -2, for which no masks are built.
    const int32_t first = c.geo.m * w.i, n = std::min(c.geo.m, c.p.frames - first);
    // Declared out here because masks keeps a bare pointer into it that must last through the
    // encoder call.
    std::vector<float> background;
    ChunkSpeakerMasks masks;
    const bool with_masks = c.gathered && n >= 1;
    if (with_masks) {
        background = reference_background()
                         ? reference_background_mask(c.p, st.speaker, first, n, c.taking_part)
                         : std::vector<float>(st.background.begin() + first, st.background.begin() + first + n);
        masks = {st.activity.data() + first, background.data(), n};
    }
    swap_into(c.session, st);
    auralis_status status = st.initialised ? AURALIS_STATUS_OK : start_speaker_stream(c.session, c.model);
    if (status == AURALIS_STATUS_OK) {
        // A later chunk's window begins with cached mel frames from before the chunk, so it has
        // leading encoder frames to drop; the first chunk has no such cache.
        const int32_t drop = w.i == 0 ? 0 : c.geo.d0;
        status = parakeet_encode_cache_aware(c.session, c.model, mel, w.e - w.g, drop, w.e - w.o,
                                             with_masks ? &masks : nullptr);
    }
    const size_t produced = c.session.encoder_output.size() / size_t(c.model.hparams.d_model);
    // Swapped back before the status is looked at, so a failed chunk also leaves the session with
    // its own state.
    swap_into(c.session, st);
    if (status != AURALIS_STATUS_OK) return status;
    // Skipped chunks make the stream's frame numbers run behind the clip's. If chunks 0 and 3 were
    // fed with 4 frames each, stream frame 4 maps to clip frame 12.
    for (size_t k = 0; k < produced; ++k) st.frame_map.push_back(first + int32_t(k));
    st.initialised = true;
    return AURALIS_STATUS_OK;
}

// With m0 = 25, m * z = 32 and c0 = 9, chunk 0 is [0, 25), chunk 1 has o = 25 and window [16, 57),
// and chunk 2 starts at 57. Own frames thus join without overlap, and e is cut at the clip's end.
// c0 must not exceed m0, or the window would start before the clip.
ChunkWindowSpan chunk_span(const ChunkGeometry& geo, int32_t i, int32_t n_frames) {
    ChunkWindowSpan w;
    w.i = i;
    w.o = i == 0 ? 0 : geo.m0 + geo.m * geo.z * (i - 1);
    w.g = i == 0 ? 0 : w.o - geo.c0;
    w.e = std::min(n_frames, w.o + (i == 0 ? geo.m0 : geo.m * geo.z));
    return w;
}

auralis_status run_chunks(const ChunkContext& c, std::vector<std::unique_ptr<SpeakerStreamState>>& streams) {
    for (int32_t i = 0;; ++i) {
        const ChunkWindowSpan w = chunk_span(c.geo, i, c.n_frames);
        if (w.o >= c.n_frames) return AURALIS_STATUS_OK;
        ChunkContext chunk = c;
        chunk.taking_part = 0;
        // Counted over the streams before one of them runs, so that the speakers of a chunk share
        // the same count.
        for (const auto& st : streams) chunk.taking_part += takes_part(c.p, st->speaker, c.geo, i) ? 1 : 0;
        for (const auto& st : streams) {
            // A skipped chunk leaves the stream's caches and decoder as they were; the next chunk
            // fed continues from them.
            if (!takes_part(c.p, st->speaker, c.geo, i)) continue;
            if (auto s = speaker_chunk(chunk, *st, w); s) return s;
        }
    }
}

// The speaker's tokens at the clip's frames, assembled into its transcript.
SpeakerResult assemble_speaker(ParakeetSession& session, const ParakeetModel& model, SpeakerStreamState& st,
                               const auralis_run_params& run) {
    // Needs a non-empty frame_map, since std::clamp must not get an upper bound of -1; the caller
    // passes streams that have decoded tokens.
    const auto last = int32_t(st.frame_map.size()) - 1;
    for (DecodedToken& token : st.decoded) token.frame = st.frame_map[size_t(std::clamp(token.frame, 0, last))];
    reset_result(&session);
    session.decoded = st.decoded;
    assemble_result(session, model.vocabulary, session.decoded, parakeet_ms_per_frame(model.hparams), run);
    return take_speaker_result(session, st.speaker);
}

}  // namespace

auralis_status parakeet_multitalker_stream(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                           int32_t n_samples, const auralis_run_params& params,
                                           const SpeakerProbabilities& p, const std::vector<int32_t>& active,
                                           bool gathered, std::vector<SpeakerResult>& results,
                                           MultitalkerTimes& times) {
    const ParakeetHparams& hp = model.hparams;
    if (hp.att_context_style != AttContextStyle::kChunkedLimited) {
        engine_log(
            kLogError,
            "parakeet multitalker: the streaming path needs a cache-aware model; set AURALIS_MULTITALKER_OFFLINE");
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    int64_t start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    // The features of the whole clip are computed once into session.mel, and the speakers' windows
    // are copied from there.
    if (auto s = model.frontend->compute(samples, size_t(n_samples), session.mel, n_mels, n_frames, 0, 0); s) return s;
    times.frontend_us += ggml_time_us() - start;

    const int32_t z = hp.subsampling_factor, m = hp.att_context_right + 1;
    const ChunkGeometry geo{m, z, hp.att_context_right * z + hp.sampling_frames_first, hp.pre_encode_cache_size,
                            hp.drop_extra_pre_encoded};
    auralis_run_params run = params;
    // Changed in a copy, so the caller's choice is overridden for the streams and the assembly
    // while params stays untouched.
    run.timestamps = AURALIS_TIMESTAMPS_AUTO;
    std::vector<std::unique_ptr<SpeakerStreamState>> streams;
    for (int32_t speaker : active) {
        auto st = std::make_unique<SpeakerStreamState>();
        st->speaker = speaker;
        st->activity = p.column(speaker);
        st->background = background_activity(p, active, speaker);
        st->params = run;
        streams.push_back(std::move(st));
    }
    start = ggml_time_us();
    const ChunkContext context{session, model, p, geo, gathered, n_mels, n_frames, 0};
    if (auto s = run_chunks(context, streams); s) return s;
    // Tokens gather in st->decoded while the chunks run, so this time includes their decoding;
    // decode_us below covers the assembly of the transcripts.
    times.encode_us += ggml_time_us() - start;

    start = ggml_time_us();
    for (const auto& st : streams) {
        // A speaker without tokens gets no record, so results may be shorter than active, but it
        // keeps that order.
        if (!st->decoded.empty()) results.push_back(assemble_speaker(session, model, *st, run));
    }
    times.decode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
