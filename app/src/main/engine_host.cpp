/*
 * Runs the speech engine on a buffer of samples, one run at a time under the session's lock. The
 * warm-up goes through the same run_session as a real dictation, with generated noise as its input
 * and the text thrown away.
 */
#include "main/engine_host.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace wordwhirl {
namespace {

std::optional<std::string> listed_language(const LoadedEngine& engine, std::string_view language) {
  const bool listed = std::find(engine.languages.begin(), engine.languages.end(), language) !=
                      engine.languages.end();
  // A language the model does not list is left out of the request, not refused. The match is
  // exact: "en" does not match a listed "en-US".
  if (!listed) return std::nullopt;
  return std::string(language);
}

// Faint noise between -0.002 and +0.002 from a 32-bit xorshift generator
// that starts afresh for every buffer, so every warm-up sees the same audio.
std::vector<float> quiet_noise(std::size_t count) {
  // The start value must not be zero, since xorshift would then give zero for ever.
  std::uint32_t x = 0x9E3779B9u;
  std::vector<float> samples(count);
  for (float& sample : samples) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Scales x to 0..1, centres it and shrinks it: 0x80000000 becomes 0.5, then 0.
    sample = (static_cast<float>(x) * 0x1p-32f - 0.5f) * 0.004f;
  }
  return samples;
}

constexpr std::array<std::size_t, 4> kWarmUpSeconds = {1, 4, 10, 20};
constexpr std::size_t kWarmUpRate = 16000;

}  // namespace

Result<std::string> run_session(LoadedEngine& engine, std::span<const float> samples,
                                std::string_view language,
                                const std::vector<std::string>& vocabulary) {
  const bindings::RunRequest request{listed_language(engine, language), vocabulary};
  // Held until the function returns, so a second caller waits for the whole run.
  auto session = engine.session.lock();
  if (!session) return fail("engine session poisoned");
  auto transcript = bindings::session_run(**session, request, samples);
  if (!transcript) return fail("transcribe failed: " + transcript.error().display_text());
  return trim_unicode_space(transcript->text);
}

Result<std::chrono::nanoseconds> warm_up_engine(LoadedEngine& engine) {
  const auto started = std::chrono::steady_clock::now();
  for (const std::size_t seconds : kWarmUpSeconds) {
    const auto noise = quiet_noise(seconds * kWarmUpRate);
    auto text = run_session(engine, noise, "en", {});
    if (!text) return fail(text.error());
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              started);
}

}  // namespace wordwhirl
