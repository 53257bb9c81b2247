/*
 * Implements the stream hooks for two kinds of model: cache-aware ones and buffered ones, which
 * re-encode audio with left and right context. Begin turns the caller's extension into a geometry
 * in encoder frames, resets the decoder and records the mode; feed and finish then choose their
 * path by that flag, so a begin must have succeeded first. Feeding appends audio and extends
 * session.decoded, the running hypothesis. When its length changes, the visible result is rebuilt
 * from the whole hypothesis and the revision counter moves on.
 */
#include "arch/parakeet/parakeet_stream.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/buffered_stream.h"
#include "arch/parakeet/cache_aware_stream.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/records.h"
#include "runtime/result_assembly.h"
#include "runtime/run_path.h"
#include "runtime/stream_path.h"

namespace auralis {

namespace {

const ParakeetModel* model_of(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return nullptr;
    const auto* model = static_cast<const ParakeetModel*>(session->model);
    // A model without backends cannot compute, so it is reported like a missing one and callers
    // need a single null test.
    return model->devices.backends.empty() ? nullptr : model;
}

// The checks validate and begin share: 1 without a usable model, 2 for a
// model that does not stream.
auralis_status check_streamable(const auralis_session* session, const ParakeetModel*& model) {
    model = model_of(session);
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (model->hparams.att_context_style == AttContextStyle::kRegular) return AURALIS_STATUS_NOT_IMPLEMENTED;
    return AURALIS_STATUS_OK;
}

const void* extension_of(const auralis_stream_params* stream) {
    return stream != nullptr ? stream->extension : nullptr;
}

// The default for a field the caller leaves open. An empty menu gives 0, which on_menu then
// rejects because an empty menu holds no value.
int32_t largest(const std::vector<int32_t>& menu) {
    return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
}

bool on_menu(const std::vector<int32_t>& menu, int32_t value) {
    return std::find(menu.begin(), menu.end(), value) != menu.end();
}

// Only for messages; every entry is followed by a comma, so {70, 35} reads "70,35,".
std::string menu_text(const std::vector<int32_t>& menu) {
    std::string text;
    for (int32_t value : menu) text += std::to_string(value) + ",";
    return text;
}

// A hop of 160, a factor of 8 and 16000 Hz give 160 * 8 * 1000 / 16000 = 80 ms. The result is used
// as a divisor, hence the floor of 1.
int32_t frame_ms(const ParakeetHparams& hp) {
    const int32_t ms = hp.frontend.hop_length * hp.subsampling_factor * 1000 / std::max(hp.frontend.sample_rate, 1);
    return std::max(ms, 1);
}

void reset_stream_decoder(ParakeetSession& session, const ParakeetModel& model) {
    StreamDecoderState& decoder = session.stream.decoder;
    // The predictor state is sized by the model's layers and hidden width, so it must be rebuilt
    // for each stream before any token is decoded.
    reset_predictor_state(decoder.predictor, model.decoder.predictor.layers.size(), model.decoder.predictor.hidden);
    // -1 means that no token has been emitted yet.
    decoder.last_token = -1;
    decoder.frame_offset = 0;
}

// What every begin does once the geometry is known.
void start_stream(ParakeetSession& session, const ParakeetModel& model, const auralis_run_params* params) {
    session.stream.audio.clear();
    session.decoded.clear();
    // Stored by value because feed and finish take no run parameters of their own; null becomes
    // the defaults.
    session.stream.params = params != nullptr ? *params : default_run_params();
    reset_stream_decoder(session, model);
}

// Multiplies first to keep the precision below a second: 8000 samples at 16000 Hz give 500000 us,
// where dividing first would give 0.
int64_t samples_to_us(int64_t samples, int32_t sample_rate) { return samples * 1000000 / std::max(sample_rate, 1); }

// Reads the result vectors, so it has to follow the assembly.
void set_result_counts(auralis_session& session) {
    StreamCounters& counters = session.stream_counters;
    counters.n_segments = static_cast<int32_t>(session.segments.size());
    counters.n_words = static_cast<int32_t>(session.words.size());
    counters.n_tokens = static_cast<int32_t>(session.tokens.size());
}

}  // namespace

// Each streaming style takes just its own tag; a model with regular attention context takes none.
bool parakeet_accepts_extension(const auralis_model* base, int32_t kind, uint32_t tag) {
    if (base == nullptr || kind != kExtensionStream) return false;
    const AttContextStyle style = static_cast<const ParakeetModel*>(base)->hparams.att_context_style;
    return (style == AttContextStyle::kChunkedLimited && tag == AURALIS_TAG_PKST) ||
           (style == AttContextStyle::kChunkedLimitedWithRc && tag == AURALIS_TAG_PKBS);
}

auralis_status parakeet_cache_aware_geometry(const ParakeetModel& model, const auralis_stream_params* stream,
                                             int32_t& left, int32_t& right) {
    const void* extension = extension_of(stream);
    // Tag and size are checked before the cast below reads a field.
    if (auto s = check_struct_ext(extension, AURALIS_TAG_PKST, sizeof(auralis_parakeet_stream_ext)); s) return s;
    const ParakeetHparams& hp = model.hparams;
    const int32_t requested =
        extension != nullptr ? static_cast<const auralis_parakeet_stream_ext*>(extension)->att_context_right : -1;
    // The model's own pair is used as it stands, without a search of the menu.
    if (requested == -1) {
        left = hp.att_context_left;
        right = hp.att_context_right;
        return AURALIS_STATUS_OK;
    }
    if (requested < -1) {
        engine_log(kLogError,
                   "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                   "from the model's training menu",
                   requested);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::string available;
    // The caller names only the right context, and the left one comes with the menu entry. With
    // entries (70, 13) and (70, 6), a request of 6 gives left 70 and right 6. The first match
    // wins.
    for (const auto& [menu_left, menu_right] : hp.context_menu) {
        if (menu_right == requested) {
            left = menu_left;
            right = menu_right;
            return AURALIS_STATUS_OK;
        }
        // Collected for the error message in case no entry matches.
        available += std::to_string(menu_right) + " ";
    }
    engine_log(kLogError, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
               requested, available.c_str());
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status parakeet_buffered_geometry(const ParakeetModel& model, const auralis_stream_params* stream,
                                          int32_t& left, int32_t& chunk, int32_t& right) {
    const ParakeetHparams& hp = model.hparams;
    // The three slots hold left, chunk and right, in frames; requested below uses the same order
    // in milliseconds.
    int32_t frames[3] = {largest(hp.chunk_left_menu), largest(hp.chunk_size_menu), largest(hp.chunk_right_menu)};
    const void* extension = extension_of(stream);
    if (auto s = check_struct_ext(extension, AURALIS_TAG_PKBS, sizeof(auralis_parakeet_buffered_ext)); s) return s;
    int32_t requested[3] = {-1, -1, -1};
    if (extension != nullptr) {
        const auto* ext = static_cast<const auralis_parakeet_buffered_ext*>(extension);
        requested[0] = ext->left_ms;
        requested[1] = ext->chunk_ms;
        requested[2] = ext->right_ms;
    }
    const int32_t ms = frame_ms(hp);
    for (int i = 0; i < 3; ++i) {
        // Has to come before the multiple test, which -1 would fail.
        if (requested[i] == -1) continue;
        // With 80 ms frames, 1600 ms becomes 20 frames, while 1000 ms is refused because 40 ms
        // remain.
        if (requested[i] < -1 || requested[i] % ms != 0) {
            engine_log(kLogError,
                       "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                       "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                       "%d ms encoder frame.",
                       requested[0], requested[1], requested[2], ms);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        frames[i] = requested[i] / ms;
    }
    // Each field is looked up on its own menu, so any mix of listed values passes. Defaults are
    // checked as well, which is where an empty menu fails.
    if (!on_menu(hp.chunk_left_menu, frames[0]) || !on_menu(hp.chunk_size_menu, frames[1]) ||
        !on_menu(hp.chunk_right_menu, frames[2])) {
        const std::string allowed = "L=" + menu_text(hp.chunk_left_menu) + " C=" + menu_text(hp.chunk_size_menu) +
                                    " R=" + menu_text(hp.chunk_right_menu);
        engine_log(kLogError,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                   frames[0], frames[1], frames[2], allowed.c_str());
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // A listed chunk of 0 would still get past the menu, but a stream cannot advance by empty
    // chunks.
    if (frames[1] < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The outputs are written only once every check has passed.
    left = frames[0];
    chunk = frames[1];
    right = frames[2];
    return AURALIS_STATUS_OK;
}

// Runs the same geometry functions as begin and drops the values, so both judge an extension
// alike. The session is left unchanged.
auralis_status parakeet_stream_validate(auralis_session* session, const auralis_run_params*,
                                        const auralis_stream_params* stream) {
    const ParakeetModel* model = nullptr;
    if (auto s = check_streamable(session, model); s) return s;
    int32_t left = 0, chunk = 0, right = 0;
    if (model->hparams.att_context_style == AttContextStyle::kChunkedLimitedWithRc) {
        return parakeet_buffered_geometry(*model, stream, left, chunk, right);
    }
    return parakeet_cache_aware_geometry(*model, stream, left, right);
}

auralis_status parakeet_stream_begin(auralis_session* base, const auralis_run_params* params,
                                     const auralis_stream_params* stream) {
    const ParakeetModel* model = nullptr;
    if (auto s = check_streamable(base, model); s) return s;
    auto& session = *static_cast<ParakeetSession*>(base);
    dump_init();
    // Reset before the geometry is checked, so even a begin refused for its extension leaves these
    // counters at zero.
    session.stream.samples_received = 0;
    session.stream_counters.audio_received_us = 0;
    session.stream_counters.audio_decoded_us = 0;
    if (model->hparams.att_context_style == AttContextStyle::kChunkedLimitedWithRc) {
        int32_t left = 0, chunk = 0, right = 0;
        if (auto s = parakeet_buffered_geometry(*model, stream, left, chunk, right); s) return s;
        start_buffered_stream(session, model->hparams, left, chunk, right);
        // Feed and finish read this flag to pick their functions, so each branch of begin sets it.
        session.stream.buffered_mode = true;
        start_stream(session, *model, params);
        return AURALIS_STATUS_OK;
    }
    session.stream.buffered_mode = false;
    int32_t left = 0, right = 0;
    if (auto s = parakeet_cache_aware_geometry(*model, stream, left, right); s) return s;
    start_stream(session, *model, params);
    // Reads the stored copy of the parameters, so it must follow start_stream. The request is not
    // an error: the stream goes on with one speaker.
    if (session.stream.params.diarize == AURALIS_TOGGLE_ON && model->embeds_diarizer()) {
        engine_log(kLogWarning,
                   "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                   "single-speaker (use auralis_run for multitalker)");
    }
    // Can fail, and then begin returns before the cache-aware stream is started.
    if (auto s = init_caches(session, *model); s) return s;
    start_cache_aware_stream(session, cache_aware_geometry(model->hparams, left, right));
    return AURALIS_STATUS_OK;
}

auralis_status parakeet_stream_feed(auralis_session* base, const float* pcm, int32_t n,
                                    auralis_stream_progress* progress) {
    if (base == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<ParakeetSession*>(base);
    // Checked before the audio is stored, so an aborted call adds none of its samples.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    const ParakeetModel* model = model_of(base);
    // With n = 0 nothing is added and pcm is not read, but the feed step below still runs on the
    // audio already held.
    if (n > 0) session.stream.audio.insert(session.stream.audio.end(), pcm, pcm + n);
    session.stream.samples_received += n;
    if (model == nullptr || model->frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Set before decoding, because the assembly below limits buffered token times to the audio
    // received.
    session.stream_counters.audio_received_us =
        samples_to_us(session.stream.samples_received, model->frontend->config.sample_rate);
    // Compared afterwards: a step that leaves the token count as it was keeps the assembled result
    // and the revision.
    const size_t before = session.decoded.size();
    const auralis_status status =
        session.stream.buffered_mode ? buffered_feed(session, *model) : cache_aware_feed(session, *model);
    if (status != AURALIS_STATUS_OK) return status;
    const bool changed = session.decoded.size() != before;
    if (changed) {
        // The counts are taken from the new result and the progress is filled last, so it reports
        // this step's values.
        parakeet_stream_assembly(session, *model);
        set_result_counts(session);
        ++session.stream_counters.revision;
    }
    fill_stream_progress(session, changed, progress);
    return AURALIS_STATUS_OK;
}

auralis_status parakeet_stream_finish(auralis_session* base, auralis_stream_progress* progress) {
    const ParakeetModel* model = model_of(base);
    if (model == nullptr || model->frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<ParakeetSession*>(base);
    const size_t before = session.decoded.size();
    const auralis_status status =
        session.stream.buffered_mode ? buffered_flush(session, *model) : cache_aware_flush(session, *model);
    if (status != AURALIS_STATUS_OK) return status;
    // Also runs when no valid result exists, so a stream that yielded no token ends with its
    // result cleared instead of holding an earlier one.
    if (session.decoded.size() != before || !session.valid) parakeet_stream_assembly(session, *model);
    StreamCounters& counters = session.stream_counters;
    // After the flush nothing is pending, so all received audio counts as decoded.
    counters.audio_decoded_us = counters.audio_received_us;
    set_result_counts(session);
    // A finish always moves the revision on, even when the text stays the same. The progress below
    // reports a change only if there is a valid result.
    ++counters.revision;
    fill_stream_progress(session, session.valid, progress);
    return AURALIS_STATUS_OK;
}

void parakeet_stream_reset(auralis_session* base) {
    if (base == nullptr) return;
    auto& session = *static_cast<ParakeetSession*>(base);
    // Drops only the audio and its count. Tokens and decoder state stay until start_stream clears
    // them at the next begin.
    session.stream.audio.clear();
    session.stream.samples_received = 0;
}

void parakeet_stream_assembly(ParakeetSession& session, const ParakeetModel& model) {
    // The result is rebuilt in full and not appended to. Words and segments are not filled again
    // below, so a stream's counts for them are 0.
    session.tokens.clear();
    session.words.clear();
    session.segments.clear();
    session.text.clear();
    // Without tokens there is no valid result, which finish passes on as no change.
    if (session.decoded.empty()) {
        session.valid = false;
        session.timestamps = AURALIS_TIMESTAMPS_NONE;
        return;
    }
    const Tokenizer& tokenizer = model.vocabulary;
    const double ms_per_frame = parakeet_ms_per_frame(model.hparams);
    const bool keep_special = session.stream.params.include_special_tokens;
    const int64_t received_ms = session.stream_counters.audio_received_us / 1000;
    std::vector<int32_t> kept, all;
    for (const DecodedToken& d : session.decoded) {
        // Every id goes into the raw text, but hidden ones are left out of tokens and text unless
        // the caller asked for special tokens. Of ids 5, 9 and 7 with 9 hidden, the raw text is
        // decoded from three and the text from two.
        all.push_back(d.id);
        if (!keep_special && is_hidden_token(tokenizer, d.id)) continue;
        auralis_token token = timed_token(tokenizer, d, ms_per_frame);
        if (session.stream.buffered_mode) {
            // Keeps times inside the audio received: after 2500 ms, a token at 2480 to 2560 ms
            // ends at 2500.
            token.start_ms = std::min(token.start_ms, received_ms);
            token.end_ms = std::min(token.end_ms, received_ms);
        }
        session.tokens.push_back(std::move(token));
        kept.push_back(d.id);
    }
    // The ids are decoded as one list, since a word may be spread over several tokens.
    session.text = collapse_spaces(tokenizer.decode(kept.data(), static_cast<int64_t>(kept.size())));
    session.raw_text = tokenizer.decode(all.data(), static_cast<int64_t>(all.size()));
    session.valid = true;
    session.timestamps = AURALIS_TIMESTAMPS_TOKEN;
}

}  // namespace auralis
