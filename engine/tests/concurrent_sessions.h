// Sessions of one model that run at the same time on different threads owe
// every caller the result each of them gives when it runs alone. The driver
// here loads one model, opens one session per thread, records each
// session's serial result for its own clips (clips of different lengths, so
// that the graphs and their plans differ in size), then lets all sessions
// run many times at once and compares every result with its serial one, bit
// for bit: status, texts, tokens with their confidences and times, and where
// the session keeps them the raw numbers the run computed.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "auralis.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "runtime/run_path.h"
#include "runtime/session.h"
#include "runtime/stream_path.h"

namespace concurrent_sessions {

// How a session reaches its architecture.
enum class Road { kRun, kBatch, kStream };

// What one run leaves that a caller can see, and numbers it computed on the
// way where the session keeps them.
struct Outcome {
    auralis_status status = AURALIS_STATUS_OK;
    std::vector<auralis_status> clip_statuses;  // of a batch
    std::vector<std::string> texts;             // one per clip of a batch
    std::vector<std::string> raw_texts;
    std::vector<std::string> languages;
    std::vector<int32_t> token_ids;
    std::vector<float> confidences;
    std::vector<int64_t> token_times;
    std::vector<float> raw;

    bool emits_something() const {
        auto any_text = [](const std::vector<std::string>& list) {
            return std::any_of(list.begin(), list.end(), [](const std::string& t) { return !t.empty(); });
        };
        return !token_ids.empty() || any_text(texts) || any_text(raw_texts);
    }

    bool has_nan() const {
        auto nan = [](float v) { return std::isnan(v); };
        return std::any_of(confidences.begin(), confidences.end(), nan) || std::any_of(raw.begin(), raw.end(), nan);
    }
};

// Bit for bit: a NaN equals only the same NaN.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

inline bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.clip_statuses == b.clip_statuses && a.texts == b.texts &&
           a.raw_texts == b.raw_texts && a.languages == b.languages && a.token_ids == b.token_ids &&
           same_bits(a.confidences, b.confidences) && a.token_times == b.token_times && same_bits(a.raw, b.raw);
}

inline double largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double largest = 0.0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(double(a[i]) - double(b[i])));
    return largest;
}

// A family of architectures as the test meets it: the model, the road, and
// the raw numbers a session of it keeps after a run (none when null).
struct Family {
    std::string name;
    std::function<fixture::ModelSpec()> describe;
    Road road = Road::kRun;
    std::function<std::vector<float>(auralis_session*)> raw;
    // The architecture's extension record: of the run parameters on a run
    // or a batch, of the stream parameters on a stream. Null for none.
    const void* extension = nullptr;
};

inline std::ostream& operator<<(std::ostream& out, const Family& family) { return out << family.name; }

inline std::string family_name(const ::testing::TestParamInfo<Family>& p) { return p.param.name; }

// A clip of `seconds` of two gliding tones with a little deterministic
// noise; `seed` changes the noise and the tones.
inline std::vector<float> clip(double seconds, uint32_t seed) {
    std::vector<float> pcm(size_t(seconds * 16000));
    uint32_t state = 12345u + seed * 7919u;
    const double low = 250.0 + 40.0 * seed, high = 1100.0 + 90.0 * seed;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / 16000.0;
        state = state * 1664525u + 1013904223u;
        const double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 0.05;
        pcm[i] = float(0.3 * std::sin(2 * M_PI * (low + 150 * t) * t) + 0.2 * std::sin(2 * M_PI * high * t) + noise);
    }
    return pcm;
}

// The session's result after a plain run or a stream.
inline void take_result(auralis_session* session, Outcome* outcome) {
    outcome->texts.push_back(session->text);
    outcome->raw_texts.push_back(session->raw_text);
    outcome->languages.push_back(session->language);
    for (const auralis_token& token : session->tokens) {
        outcome->token_ids.push_back(token.id);
        outcome->confidences.push_back(token.confidence);
        outcome->token_times.push_back(token.start_ms);
        outcome->token_times.push_back(token.end_ms);
    }
}

inline void take_batch_results(auralis_session* session, Outcome* outcome) {
    for (const auralis_batch_result& result : session->batch_results) {
        outcome->clip_statuses.push_back(auralis_status(result.status));
        outcome->texts.push_back(result.text);
        outcome->raw_texts.push_back(result.raw_text);
        outcome->languages.push_back(result.language);
        for (const auralis_token& token : result.tokens) {
            outcome->token_ids.push_back(token.id);
            outcome->confidences.push_back(token.confidence);
            outcome->token_times.push_back(token.start_ms);
            outcome->token_times.push_back(token.end_ms);
        }
    }
}

// Feeds in pieces of a quarter second, then finishes; a feed that fails
// leaves the stream open.
inline auralis_status stream_clip(auralis_session* session, const std::vector<float>& pcm,
                                  const auralis_run_params& params, const void* extension) {
    const auralis_stream_params stream{sizeof(auralis_stream_params), extension};
    if (auto s = auralis::stream_begin(session, &params, extension != nullptr ? &stream : nullptr); s) return s;
    constexpr size_t kPiece = 4000;
    for (size_t at = 0; at < pcm.size(); at += kPiece) {
        const size_t n = std::min(kPiece, pcm.size() - at);
        if (auto s = auralis::stream_feed(session, pcm.data() + at, int32_t(n), nullptr); s) return s;
    }
    return auralis::stream_finish(session, nullptr);
}

// One run of the session's clips along the family's road: a plain run and a
// stream take the first clip, a batch takes them all.
inline Outcome run_once(const Family& family, auralis_session* session, const std::vector<std::vector<float>>& clips) {
    auralis_run_params params;
    auralis_run_params_init(&params);
    if (family.road != Road::kStream) params.extension = family.extension;
    Outcome outcome;
    switch (family.road) {
        case Road::kRun:
            outcome.status = auralis_run(session, clips[0].data(), int32_t(clips[0].size()), &params);
            take_result(session, &outcome);
            break;
        case Road::kStream:
            outcome.status = stream_clip(session, clips[0], params, family.extension);
            take_result(session, &outcome);
            break;
        case Road::kBatch: {
            std::vector<const float*> samples;
            std::vector<int32_t> counts;
            for (const std::vector<float>& c : clips) {
                samples.push_back(c.data());
                counts.push_back(int32_t(c.size()));
            }
            outcome.status =
                auralis::run_batch_core(session, samples.data(), counts.data(), int32_t(clips.size()), &params);
            take_batch_results(session, &outcome);
            break;
        }
    }
    if (family.raw) outcome.raw = family.raw(session);
    return outcome;
}

// Success, or a soft status whose partial result stays readable: a decoder
// may stop at a cap or on a repetition.
inline bool gives_result(auralis_status status) {
    return status == AURALIS_STATUS_OK || status == AURALIS_STATUS_OUTPUT_TRUNCATED ||
           status == AURALIS_STATUS_OUTPUT_REPETITION;
}

// How the concurrent runs compared with the serial ones.
struct Tally {
    int32_t sessions = 0;
    int32_t runs = 0;
    int32_t equal = 0;
    int32_t with_nan = 0;
    double largest_raw_difference = 0.0;
};

// One model and its sessions, with the serial result of each.
class SessionsOfOneModel {
public:
    SessionsOfOneModel(const Family& family, int32_t backend, int32_t n_sessions) : family_(family) {
        folder_ = fixture::temp_folder("concurrent_sessions");
        const std::string path = folder_ + "/" + family.name + ".gguf";
        family.describe().write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = backend;
        status_ = auralis_model_load_file(path.c_str(), &mp, &model_);
        for (int32_t i = 0; i < n_sessions && status_ == AURALIS_STATUS_OK; ++i) {
            auralis_session_params sp;
            auralis_session_params_init(&sp);
            sp.n_threads = 2;
            auralis_session* session = nullptr;
            status_ = auralis_session_init(model_, &sp, &session);
            sessions_.push_back(session);
            clips_.push_back(clips_for(i, n_sessions));
        }
    }
    ~SessionsOfOneModel() {
        for (auralis_session* session : sessions_) auralis_session_free(session);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    SessionsOfOneModel(const SessionsOfOneModel&) = delete;
    SessionsOfOneModel& operator=(const SessionsOfOneModel&) = delete;

    auralis_status status() const { return status_; }
    auralis_session* session(size_t i) const { return sessions_[i]; }
    const std::vector<std::vector<float>>& clips(size_t i) const { return clips_[i]; }

    // Session i's clips: 0.8 s, 1.4 s, 2.0 s, ... by session; a batch adds
    // the next session's clip.
    std::vector<std::vector<float>> clips_for(int32_t i, int32_t n) const {
        auto seconds = [](int32_t k) { return 0.8 + 0.6 * k; };
        std::vector<std::vector<float>> clips{clip(seconds(i), uint32_t(i))};
        if (family_.road == Road::kBatch) clips.push_back(clip(seconds((i + 1) % n), uint32_t((i + 1) % n)));
        return clips;
    }

    Outcome run(size_t i) const { return run_once(family_, sessions_[i], clips_[i]); }

    // Every session alone, in turn; `repeat` runs it twice, to show that a
    // serial result repeats itself.
    void record_serial(bool repeat) {
        serial_.clear();
        for (size_t i = 0; i < sessions_.size(); ++i) {
            serial_.push_back(run(i));
            if (repeat) {
                EXPECT_TRUE(run(i) == serial_.back()) << family_.name << ": session " << i << " repeats differently";
            }
            EXPECT_TRUE(gives_result(serial_.back().status)) << family_.name << ": session " << i;
            EXPECT_FALSE(serial_.back().has_nan()) << family_.name << ": session " << i;
            EXPECT_TRUE(serial_.back().emits_something()) << family_.name << ": session " << i << " emits nothing";
            EXPECT_TRUE(!family_.raw || !serial_.back().raw.empty()) << family_.name << ": session " << i;
        }
    }
    // All sessions at once, `runs` times each, every result compared with
    // the session's serial one.
    Tally run_together(int32_t runs) const {
        const size_t n = sessions_.size();
        std::vector<std::vector<Outcome>> outcomes(n);
        std::latch start(static_cast<std::ptrdiff_t>(n));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int32_t r = 0; r < runs; ++r) outcomes[i].push_back(run(i));
            });
        }
        for (std::thread& t : threads) t.join();
        Tally tally;
        tally.sessions = int32_t(n);
        for (size_t i = 0; i < n; ++i) {
            for (const Outcome& o : outcomes[i]) {
                tally.runs++;
                if (o == serial_[i]) tally.equal++;
                if (o.has_nan()) tally.with_nan++;
                tally.largest_raw_difference =
                    std::max(tally.largest_raw_difference, largest_difference(o.raw, serial_[i].raw));
            }
        }
        return tally;
    }

private:
    Family family_;
    std::string folder_;
    auralis_status status_ = AURALIS_STATUS_OK;
    auralis_model* model_ = nullptr;
    std::vector<auralis_session*> sessions_;
    std::vector<std::vector<std::vector<float>>> clips_;
    std::vector<Outcome> serial_;
};

// An abort callback that answers true from its `abort_at`-th call on.
struct AbortAfter {
    int32_t abort_at = 0;
    int32_t calls = 0;
    static bool check(void* self) {
        auto* counter = static_cast<AbortAfter*>(self);
        return ++counter->calls >= counter->abort_at;
    }
};

// A stream of the clip that an abort stops after a few feeds, and the reset
// that closes it. The status the stream stopped with.
inline auralis_status aborted_stream(const Family& family, auralis_session* session, const std::vector<float>& pcm) {
    AbortAfter counter{4};
    session->abort_cb = &AbortAfter::check;
    session->abort_user_data = &counter;
    auralis_run_params params;
    auralis_run_params_init(&params);
    const auralis_status status = stream_clip(session, pcm, params, family.extension);
    session->abort_cb = nullptr;
    session->abort_user_data = nullptr;
    auralis::stream_reset(session);
    return status;
}

// What the controlled session's rounds and the other session's runs gave.
struct ControlTally {
    int32_t rounds = 0;
    int32_t aborted = 0;
    int32_t new_streams_equal = 0;
    int32_t other_runs = 0;
    int32_t other_equal = 0;
};

// Two sessions of a streaming family's model: the first goes through rounds
// of a stream stopped by an abort, a reset and a new stream of the whole
// clip, while the second runs its own clip offline again and again. Every
// new stream and every offline run is compared with its serial result.
inline ControlTally abort_reset_and_new_stream(const Family& stream_family, int32_t backend, int32_t rounds) {
    Family offline = stream_family;
    offline.road = Road::kRun;
    SessionsOfOneModel sessions(stream_family, backend, 2);
    ControlTally tally;
    EXPECT_EQ(sessions.status(), AURALIS_STATUS_OK);
    if (sessions.status() != AURALIS_STATUS_OK) return tally;
    auralis_session* controlled = sessions.session(0);
    auralis_session* other = sessions.session(1);
    const Outcome stream_serial = run_once(stream_family, controlled, sessions.clips(0));
    const Outcome other_serial = run_once(offline, other, sessions.clips(1));
    EXPECT_TRUE(stream_serial.emits_something() && other_serial.emits_something());

    std::atomic<bool> done{false};
    std::latch start(2);
    std::thread runner([&] {
        start.arrive_and_wait();
        while (!done.load() || tally.other_runs == 0) {
            const Outcome o = run_once(offline, other, sessions.clips(1));
            tally.other_runs++;
            if (o == other_serial) tally.other_equal++;
        }
    });
    start.arrive_and_wait();
    for (int32_t r = 0; r < rounds; ++r) {
        tally.rounds++;
        if (aborted_stream(stream_family, controlled, sessions.clips(0)[0]) == AURALIS_STATUS_ABORTED) tally.aborted++;
        if (run_once(stream_family, controlled, sessions.clips(0)) == stream_serial) tally.new_streams_equal++;
    }
    done.store(true);
    runner.join();
    return tally;
}

// How many sessions run together, how often, and whether each serial run
// is repeated to show that it repeats itself.
struct Load {
    int32_t sessions = 4;
    int32_t runs = 6;
    bool repeat_serial = true;
};

// The test of one family: each session's serial result, then all sessions
// `runs` times at once, every result equal to its serial one. The figures go
// to the test's output, one line.
inline void expect_serial_results_together(const Family& family, int32_t backend, const char* device,
                                           const Load& load) {
    SessionsOfOneModel sessions(family, backend, load.sessions);
    ASSERT_EQ(sessions.status(), AURALIS_STATUS_OK);
    sessions.record_serial(load.repeat_serial);
    const Tally t = sessions.run_together(load.runs);
    std::printf("%s on %s: %d sessions, %d runs, %d equal to serial, %d with NaN, largest raw difference %g\n",
                family.name.c_str(), device, t.sessions, t.runs, t.equal, t.with_nan, t.largest_raw_difference);
    std::fflush(stdout);
    EXPECT_EQ(t.equal, t.runs) << "largest raw difference " << t.largest_raw_difference;
    EXPECT_EQ(t.with_nan, 0);
}

// The test of a session's abort, reset and new stream beside another
// session's runs (abort_reset_and_new_stream), with its figures.
inline void expect_other_session_untouched(const Family& stream_family, int32_t backend, const char* device,
                                           int32_t rounds) {
    const ControlTally t = abort_reset_and_new_stream(stream_family, backend, rounds);
    std::printf(
        "abort, reset and new stream on %s: %d rounds, %d aborted, %d new streams equal to serial; "
        "the other session: %d runs, %d equal to serial\n",
        device, t.rounds, t.aborted, t.new_streams_equal, t.other_runs, t.other_equal);
    std::fflush(stdout);
    EXPECT_EQ(t.aborted, t.rounds);
    EXPECT_EQ(t.new_streams_equal, t.rounds);
    EXPECT_EQ(t.other_equal, t.other_runs);
}

}  // namespace concurrent_sessions
