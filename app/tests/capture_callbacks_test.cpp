// The microphone callbacks: sample conversion, mixing to mono, the level
// meter and its 60 ms limit, and stream errors.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_callbacks.h"
#include "config/json.h"
#include "main/hud_bar.h"
#include "platform/headless/headless_shell.h"

namespace wordwhirl {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// Checks how microphone blocks turn into mono float samples and level events. The conversion and
// the meter are tested alone first; the fixture then prepares callback state by hand, with
// recording on and a headless shell as the level target. Tests push blocks through capture_on_data
// with invented times, so none of them has to sleep. Results are read from the shared sample list
// and from the events the shell recorded.
TEST(SampleConversion, EachFormatMapsOntoMinusOneToOne) {
  EXPECT_EQ(sample_to_float(0.25f), 0.25f);
  const struct {
    std::int16_t sample;
    float expected;
  } signed_cases[] = {{0, 0.0f}, {-32768, -1.0f}, {32767, 32767.0f / 32768.0f}, {16384, 0.5f}};
  // Exact comparison works because dividing by 32768, a power of two, loses nothing in a float:
  // 16384 / 32768 is exactly 0.5.
  for (const auto& c : signed_cases) EXPECT_EQ(sample_to_float(c.sample), c.expected) << c.sample;
  // Unsigned silence sits at 32768, so that offset comes off before scaling: 65535 - 32768 =
  // 32767, the same top value as the signed format.
  const struct {
    std::uint16_t sample;
    float expected;
  } unsigned_cases[] = {{32768, 0.0f}, {0, -1.0f}, {65535, 32767.0f / 32768.0f}};
  for (const auto& c : unsigned_cases) EXPECT_EQ(sample_to_float(c.sample), c.expected) << c.sample;
}

TEST(LevelMeter, IsEightTimesTheRmsCappedAtOne) {
  const struct {
    std::vector<float> mono;
    float expected;
  } cases[] = {
      {{1.0f, -1.0f}, 1.0f},
      {{0.05f, -0.05f, 0.05f}, 0.4f},
      {{0.0f, 0.0f}, 0.0f},
      {{0.1f, 0.0f}, 8.0f * std::sqrt(0.005f)},
  };
  // For {0.1, 0} the mean square is 0.01 / 2 = 0.005, its root about 0.0707 and the level about
  // 0.566. A full-scale block would give 8 and is cut to 1.
  for (const auto& c : cases) EXPECT_NEAR(level_of(c.mono), c.expected, 1e-6f);
}

class DataCallbackTest : public ::testing::Test {
 protected:
  DataCallbackTest() {
    shell->add_window("bar", false);
    *state.cells.level_target->lock_even_if_poisoned() = platform::AppHandle(shell);
    state.cells.ports = capture_bar_ports();
    state.cells.recording->store(true);
    state.last_level_time = start;
  }

  // Sample must be named at each call, because a braced list cannot deduce a vector's element
  // type.
  template <class Sample>
  void feed(std::vector<Sample> block, Time at) {
    capture_on_data(state, std::span<const Sample>(block), at);
  }
  std::vector<float> samples() { return *state.cells.samples->lock_even_if_poisoned(); }
  std::vector<float> levels() {
    std::vector<float> sent;
    for (const auto& event : shell->events_named("bar-level")) {
      EXPECT_EQ(event.window, "bar");
      sent.push_back(json_parse(event.payload).value()["level"].get<float>());
    }
    return sent;
  }

  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
  DataCallbackState state;
  Time start = std::chrono::steady_clock::now();
};

TEST_F(DataCallbackTest, FramesAreMixedToMonoOverTheFullChannelCount) {
  state.channels = 2;
  feed<std::int16_t>({32767, -32768, 16384, 16384}, start);
  // The first frame is (32767 - 32768) / 32768 / 2 = -1/65536; dividing before the sum would not
  // change it.
  EXPECT_EQ(samples(), (std::vector<float>{-1.0f / 65536.0f, 0.5f}));
  feed<float>({0.2f, 0.4f, 0.6f, 0.8f, 0.5f}, start);  // a short last frame
  const std::vector<float> all = samples();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_FLOAT_EQ(all[2], 0.3f);
  EXPECT_FLOAT_EQ(all[3], 0.7f);
  EXPECT_FLOAT_EQ(all[4], 0.25f);
}

// The clock starts at start, so 30 ms is too early and 60 ms sends. The block at 90 ms comes only
// 30 ms after that and is withheld; 121 ms is 61 ms after it and sends.
TEST_F(DataCallbackTest, LevelsGoToTheBarAtMostEverySixtyMilliseconds) {
  feed<float>({0.05f, -0.05f}, start + 30ms);
  EXPECT_TRUE(levels().empty()) << "30 ms after the stream was built";
  feed<float>({0.05f, -0.05f}, start + 60ms);
  feed<float>({1.0f}, start + 90ms);
  feed<float>({1.0f, 1.0f}, start + 121ms);
  const std::vector<float> sent = levels();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NEAR(sent[0], 0.4f, 1e-6f);
  EXPECT_EQ(sent[1], 1.0f) << "the newest block's level, capped";
  EXPECT_EQ(samples().size(), 7u) << "every block is kept, level or not";
}

TEST_F(DataCallbackTest, NothingHappensWhileNotRecording) {
  state.cells.recording->store(false);
  // A full second is well past the level limit, so only the recording flag can be holding the
  // event back.
  feed<std::uint16_t>({0, 65535}, start + 1s);
  EXPECT_TRUE(samples().empty());
  EXPECT_TRUE(levels().empty());
}

TEST_F(DataCallbackTest, NoLevelWithoutATargetOrWithAPoisonedOne) {
  state.cells.level_target->lock_even_if_poisoned()->reset();
  feed<float>({0.5f}, start + 1s);
  state.cells.level_target->poison_for_test();
  feed<float>({0.5f}, start + 2s);
  EXPECT_TRUE(levels().empty());
  EXPECT_EQ(samples().size(), 2u);
}

TEST(ErrorCallback, KeepsTheNewestDescription) {
  CaptureCells cells;
  capture_on_error(cells, "first");
  capture_on_error(cells, "device unplugged");
  EXPECT_EQ(**cells.last_error->lock_even_if_poisoned(), "device unplugged");
}

}  // namespace
}  // namespace wordwhirl
