// Tones on Linux: a short sine played on the PulseAudio server's default
// sink.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/linux/pulse_session.h"
#include "platform/tone.h"

namespace wordwhirl::platform {

namespace {

using pulse::PulseSession;

constexpr std::uint32_t kToneRate = 48000;
constexpr float kToneAmplitude = 0.3f;
constexpr double kFadeSeconds = 0.005;  // soft edges, no clicks
constexpr std::uint32_t kToneLatencyMs = 30;

// Makes mono 16-bit samples: 100 ms gives 48000 * 100 / 1000 = 4800. The product is taken in
// std::size_t, since 32 bits would overflow beyond about 89 seconds.
std::vector<std::int16_t> sine(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  const std::size_t count = static_cast<std::size_t>(kToneRate) * duration_ms / 1000;
  const double fade = kFadeSeconds * kToneRate;
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Rises over the first 240 samples and falls over the last 240; sample 120 is at half
    // strength. A tone shorter than 10 ms never reaches full strength, as the two ramps meet.
    const double edge =
        std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(count - i) / fade});
    const double value =
        kToneAmplitude * edge *
        std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / kToneRate);
    // At full strength the peak is about 0.3 * 32767 = 9830, well inside the 16-bit range.
    samples[i] = static_cast<std::int16_t>(std::lround(value * 32767.0));
  }
  return samples;
}

void on_stream_state(pa_stream*, void* session) { static_cast<PulseSession*>(session)->wake(); }

}  // namespace

// Opens a connection for this one tone and blocks until the server has played it or a limit
// passes.
Outcome play_tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  auto session = PulseSession::open("Wordwhirl cue");
  if (!session) return fail(session.error());
  PulseSession& pa = **session;
  const std::vector<std::int16_t> samples = sine(frequency_hz, duration_ms);
  const pa_sample_spec sample_spec{PA_SAMPLE_S16NE, kToneRate, 1};

  // Released before the session closes, since it is declared later.
  PulseSession::Lock lock(pa);
  pa_stream* stream = pa_stream_new(pa.context(), "Wordwhirl cue", &sample_spec, nullptr);
  if (stream == nullptr) return fail(pa.last_error());
  pa_stream_set_state_callback(stream, on_stream_state, &pa);
  // Wrapped in a lambda so that each early return still passes through the stream's cleanup below.
  Outcome outcome = [&]() -> Outcome {
    // A short buffer, so that the cue sounds at once rather than after the
    // server's default two seconds of latency.
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    // 30 ms at 48000 Hz is 1440 samples of 2 bytes, so 2880 bytes.
    buffer.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(kToneLatencyMs * PA_USEC_PER_MSEC, &sample_spec));
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream, nullptr, &buffer, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      return fail(pa.last_error());
    }
    // The result is not needed: after a timeout the state is not PA_STREAM_READY either.
    pa.wait_locked([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                   pulse::kServerAnswerLimit);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(pa.last_error());
    // With no free callback given, PulseAudio copies the samples during the call.
    if (pa_stream_write(stream, samples.data(), samples.size() * sizeof(std::int16_t), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      return fail(pa.last_error());
    }
    // Draining lasts as long as the tone, so its length is added: a 200 ms tone gets 3200 ms.
    const auto limit = pulse::kServerAnswerLimit + std::chrono::milliseconds(duration_ms);
    if (!pa.finish_locked(pa_stream_drain(stream, PulseSession::wake_on_success, &pa), limit)) {
      return fail("the sound server did not play the tone (" + pa.last_error() + ")");
    }
    return success();
  }();
  // Cleared first, so that the disconnect does not call back into the session.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  return outcome;
}

}  // namespace wordwhirl::platform
