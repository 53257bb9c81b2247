// The capture thread's state machine against the headless microphone:
// Start and Stop in every state, failures to open or play, device errors
// during a recording, and the idle check following the default device.

#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_machine.h"
#include "capture/capture_thread.h"
#include "main/hud_bar.h"
#include "platform/headless/headless_audio.h"
#include "platform/headless/headless_shell.h"

namespace wordwhirl {
namespace {

using platform::InputConfig;
using platform::SampleFormat;
using platform::headless::headless_audio;
using platform::headless::HeadlessDeviceSetup;

// Drives the capture state machine directly against a fake microphone shared by the whole process.
// A test describes the default device with set_device, builds a machine, plays the driver's part
// by delivering blocks or errors to the newest stream, and reads the outcome from stop(). Since
// the fake device outlives each test, the fixture resets it before and after. A failed start shows
// up twice: at once through the start_failed port and again as the answer to the next stop(). The
// last test runs the real thread over a channel.
class CaptureMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { headless_audio().set_device(HeadlessDeviceSetup{}); }
  void TearDown() override { headless_audio().set_device(HeadlessDeviceSetup{}); }

  // Needs a stream that was already built, since newest_stream() is dereferenced unchecked. The
  // block is taken by value so that the span stays valid for the whole call.
  static void deliver(std::vector<float> block) {
    headless_audio().newest_stream()->deliver(std::span<const float>(block));
  }

  platform::AppHandle app = platform::headless::HeadlessShell::create();
};

TEST_F(CaptureMachineTest, StopWithoutStartAnswersNotRecording) {
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  auto reply = machine.stop();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "not recording");
}

TEST_F(CaptureMachineTest, ARecordingDeliversItsSamplesAtTheDeviceRate) {
  HeadlessDeviceSetup setup;
  setup.config = InputConfig{44100, 1, SampleFormat::F32, "f32"};
  headless_audio().set_device(setup);
  // The constructor already opens the stream, so a block can arrive before start(). The 0.9 must
  // not turn up in the reply.
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  deliver({0.9f});  // before Start: ignored
  machine.start(app);
  deliver({0.25f, -0.25f});
  auto reply = machine.stop();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->samples, (std::vector<float>{0.25f, -0.25f}));
  EXPECT_EQ(reply->sample_rate, 44100u);
  EXPECT_FALSE(headless_audio().newest_stream()->playing()) << "paused between dictations";
  EXPECT_FALSE(machine.stop().ok()) << "a second Stop finds no recording";
}

TEST_F(CaptureMachineTest, ASecondStartIsIgnoredAndKeepsTheFirstHandle) {
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  machine.start(app);
  deliver({0.5f});
  auto other = platform::headless::HeadlessShell::create();
  // If this call took effect it would clear the list and send levels to the other shell. The reply
  // below still holds 0.5 from before it and 0.75 from after it.
  machine.start(other);
  EXPECT_EQ(**machine.stream()->cells.level_target->lock_even_if_poisoned(), app);
  deliver({0.75f});
  auto reply = machine.stop();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->samples, (std::vector<float>{0.5f, 0.75f})) << "the list was not cleared again";
}

TEST_F(CaptureMachineTest, EveryStartRetriesAMissingMicrophone) {
  HeadlessDeviceSetup missing;
  missing.present = false;
  headless_audio().set_device(missing);
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  // Two rounds show that stop() uses up the pending error and that the next start() tries the
  // device again and sets a new one.
  for (int hold = 0; hold < 2; ++hold) {
    machine.start(app);
    auto reply = machine.stop();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(
        reply.error(),
        "no microphone found; plug one in or set a default input in your system's sound settings");
  }
  EXPECT_EQ(machine.stop().error(), "not recording") << "the pending error goes to one Stop";
  // The same machine recovers once a device is present; it need not be rebuilt.
  headless_audio().set_device(HeadlessDeviceSetup{});
  machine.start(app);
  EXPECT_TRUE(machine.recording());
}

TEST_F(CaptureMachineTest, StartFailuresAreToldAtOnceAndBecomeThePendingError) {
  auto with = [](auto change) {
    HeadlessDeviceSetup setup;
    change(setup);
    return setup;
  };
  const struct {
    HeadlessDeviceSetup setup;
    const char* error;
  } cases[] = {
      {with([](auto& s) { s.present = false; }), kNoMicrophone},
      {with([](auto& s) { s.config = fail("device busy"); }), "default input config: device busy"},
      {with([](auto& s) {
         s.config = InputConfig{48000, 2, SampleFormat::Other, "i32"};
       }),
       "unsupported sample format i32"},
      {with([](auto& s) { s.build_error = "no such stream"; }),
       "build input stream: no such stream"},
      {with([](auto& s) { s.play_error = "device gone"; }), "stream play: device gone"},
      {with([](auto& s) {
         // Mixing to mono divides by the channel count, so a device with zero channels has to be
         // refused before any block arrives.
         s.config = InputConfig{48000, 0, SampleFormat::F32, "f32"};
       }),
       "the default input device reports no audio channels; choose another input device in the "
       "system sound settings"},
  };
  for (const auto& c : cases) {
    // The device must be set before the machine is built, because the constructor already tries to
    // open it.
    headless_audio().set_device(c.setup);
    std::vector<std::pair<platform::AppHandle, std::string>> told;
    CapturePorts ports = capture_bar_ports();
    // The port writes to told by reference; told is declared before the machine and so outlives
    // it.
    ports.start_failed = [&](const platform::AppHandle& to, const std::string& error) {
      told.emplace_back(to, error);
    };
    CaptureMachine machine(headless_audio(), ports);
    machine.start(app);
    EXPECT_FALSE(machine.recording()) << c.error;
    // Exactly one entry, addressed to the handle given to start(): the constructor's own attempt
    // to open the device is not reported here.
    EXPECT_EQ(told, (std::vector<std::pair<platform::AppHandle, std::string>>{{app, c.error}}));
    auto reply = machine.stop();
    ASSERT_FALSE(reply.ok()) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
}

// An error in mid-recording does not discard what was heard: stop() succeeds with the three
// samples. Putting a new stream in place is a separate call, made after the reply.
TEST_F(CaptureMachineTest, AStreamErrorKeepsCollectedSamplesAndReplacesTheStream) {
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  machine.start(app);
  deliver({0.5f, 0.5f, 0.5f});
  // Keeping this handle lets the test see that the old stream has ended after the machine let go
  // of it.
  auto failed = headless_audio().newest_stream();
  failed->report_error("device unplugged");
  auto reply = machine.stop();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->samples.size(), 3u);
  machine.replace_failed_stream();
  EXPECT_FALSE(failed->alive());
  EXPECT_NE(headless_audio().newest_stream(), failed);
  EXPECT_FALSE(machine.stream()->holds_error());
}

// With no samples to hand back, the stream error becomes the answer, wrapped in a sentence that
// tells the user what to check.
TEST_F(CaptureMachineTest, AStreamErrorBeforeAnySampleFailsTheRecording) {
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  machine.start(app);
  headless_audio().newest_stream()->report_error("device unplugged");
  auto reply = machine.stop();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "the microphone stopped (device unplugged); check it is plugged in");
}

TEST_F(CaptureMachineTest, StartReopensAStreamThatReportedAnError) {
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  auto failed = headless_audio().newest_stream();
  // The error arrives while the machine is idle, so no stop() reports it. start() has to notice it
  // and open a new stream before playing.
  failed->report_error("glitch");
  machine.start(app);
  EXPECT_TRUE(machine.recording());
  EXPECT_FALSE(failed->alive());
  EXPECT_TRUE(headless_audio().newest_stream()->playing());
}

TEST_F(CaptureMachineTest, TheIdleCheckFollowsTheDefaultDevice) {
  HeadlessDeviceSetup missing;
  missing.present = false;
  headless_audio().set_device(missing);
  CaptureMachine machine(headless_audio(), capture_bar_ports());
  // The count is compared with its earlier value because it belongs to the shared audio object and
  // includes streams from other tests.
  const int built = headless_audio().streams_built();
  machine.idle_check();
  EXPECT_EQ(machine.stream(), nullptr);
  EXPECT_EQ(headless_audio().streams_built(), built) << "nothing to open";

  headless_audio().set_device(HeadlessDeviceSetup{});  // plugged in
  machine.idle_check();
  ASSERT_NE(machine.stream(), nullptr);
  EXPECT_EQ(machine.stream()->device_name, "Headless microphone");

  auto same = headless_audio().newest_stream();
  machine.idle_check();
  EXPECT_EQ(headless_audio().newest_stream(), same) << "same device name: kept";

  HeadlessDeviceSetup renamed;
  renamed.name = "USB headset";
  // Only the device name differs from the open stream's, and that is what the idle check compares.
  headless_audio().set_device(renamed);
  machine.start(app);
  // Switching streams here would cut the recording in two, so the check waits although the default
  // device has already changed. The same call after stop() does switch.
  machine.idle_check();
  EXPECT_EQ(headless_audio().newest_stream(), same) << "nothing changes while recording";
  ASSERT_TRUE(machine.stop().ok());
  machine.idle_check();
  EXPECT_EQ(machine.stream()->device_name, "USB headset");
  EXPECT_FALSE(same->alive());

  headless_audio().set_device(missing);
  machine.idle_check();
  EXPECT_EQ(machine.stream(), nullptr) << "the default device went away";
}

TEST_F(CaptureMachineTest, TheThreadAnswersOverTheChannelAndEndsWithItsSenders) {
  auto [commands, receiver] = make_channel<CaptureCommand>();
  std::thread capture(capture_thread, std::move(receiver), capture_bar_ports());
  ASSERT_TRUE(commands.send(CaptureStart{app}));
  auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
  // The channel keeps its order, so the start is handled before this stop. Each stop carries its
  // own reply sender, and receive() below waits for the answer.
  ASSERT_TRUE(commands.send(CaptureStop{std::move(reply_tx)}));
  auto reply = reply_rx.receive();
  ASSERT_TRUE(reply.has_value());
  // No block was delivered, so this also shows that an empty recording is a success and not an
  // error.
  ASSERT_TRUE(reply->ok()) << reply->error();
  EXPECT_EQ((*reply)->sample_rate, 16000u);
  { auto gone = std::move(commands); }
  // The inner block above destroyed the only sender, which closes the channel and ends the
  // thread's loop. Joining while a sender was still alive would wait forever.
  capture.join();
}

}  // namespace
}  // namespace wordwhirl
