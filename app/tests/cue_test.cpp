// The sound cues: their tones, and that a disabled cue or an absent sound
// server never stops the caller.

#include <gtest/gtest.h>

#include "platform/headless/headless_tone.h"
#include "text/cue.h"

namespace wordwhirl {
namespace {

using platform::headless::headless_tones;

TEST(Cue, EachKindHasItsTone) {
  const struct {
    CueKind kind;
    std::uint32_t hz;
    std::uint32_t ms;
  } cases[] = {{CueKind::Start, 880, 70}, {CueKind::Stop, 560, 70}, {CueKind::Cancel, 320, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(cue_tone(c.kind).frequency_hz, c.hz);
    EXPECT_EQ(cue_tone(c.kind).duration_ms, c.ms);
  }
}

TEST(Cue, PlaysOnAThreadOnlyWhenEnabled) {
  // The headless tones are shared by the whole program, so tones from earlier tests are cleared
  // first.
  headless_tones().played.clear();
  play_cue(CueKind::Start, false);
  play_cue(CueKind::Cancel, true);
  // The cue plays on its own thread. Waiting for the first tone before asking for the next fixes
  // their order in the list.
  ASSERT_TRUE(headless_tones().played.wait_until([](const auto& calls) { return !calls.empty(); }));
  play_cue(CueKind::Stop, false);
  play_cue(CueKind::Stop, true);
  ASSERT_TRUE(
      headless_tones().played.wait_until([](const auto& calls) { return calls.size() == 2; }));
  // A disabled cue that played would show up as an extra entry, such as 880 Hz for Start.
  EXPECT_EQ(headless_tones().played.calls(),
            (std::vector<std::string>{"320 Hz 120 ms", "560 Hz 70 ms"}));
}

TEST(Cue, AFailedToneIsOnlyLogged) {
  headless_tones().played.clear();
  headless_tones().fail_with("no sound server answers");
  testing::internal::CaptureStderr();
  // cue_beep plays on the calling thread, so its log line is written before the capture ends.
  cue_beep(880, 70);
  const std::string logged = testing::internal::GetCapturedStderr();
  // The failure is taken back before the check, since later tests use the same tones.
  headless_tones().fail_with(std::nullopt);
  EXPECT_EQ(logged, "[cue] tone not played: no sound server answers\n");
}

}  // namespace
}  // namespace wordwhirl
