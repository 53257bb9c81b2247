// The microphone and the cues on a real PulseAudio server of the test's
// own: speech played into the virtual sink is what a recording holds, level
// events are sent and bounded, a lost server ends the stream cleanly, and
// tones play with a server and fail quickly without one.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_machine.h"
#include "capture_recording_shell.h"
#include "capture_sound_server.h"
#include "config/json.h"
#include "main/hud_bar.h"
#include "platform/audio_capture.h"
#include "platform/tone.h"

namespace wordwhirl {
namespace {

using desktop_test::test_sound_server;

// The length in seconds of the WAV file espeak-ng wrote (a 44-byte header,
// then the samples).
double wav_seconds(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file too short for its header counts as 0 seconds, which the caller's check for more than
  // one second then catches.
  if (bytes.size() < 44) return 0.0;
  auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // WAV numbers have their lowest byte first, so the bytes are taken from the last to the first:
    // 44 ac 00 00 gives 0xac44, which is 44100.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // Offset 28 holds the bytes per second. At 44100, a file with 88200 bytes of samples lasts 2
  // seconds.
  const double byte_rate = u32(28);
  return static_cast<double>(bytes.size() - 44) / byte_rate;
}

std::string speech_file() {
  const std::string path = test_sound_server().runtime_dir + "/say.wav";
  const std::string command =
      "espeak-ng -w " + path + " 'Hello world, this is a dictation test.' >/dev/null 2>&1";
  // An empty path tells the caller that espeak-ng is not there or failed.
  return std::system(command.c_str()) == 0 ? path : std::string();
}

double rms(const std::vector<float>& samples) {
  double squares = 0.0;
  for (float s : samples) squares += static_cast<double>(s) * s;
  // Squaring keeps the two signs from cancelling out: 0.3 and -0.3 give 0.3, not 0. An empty
  // recording gives 0 and avoids a division by zero.
  return samples.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(samples.size()));
}

TEST(MicrophoneCapture, RecordsWhatTheDefaultSourceHears) {
  ASSERT_TRUE(test_sound_server().ready) << test_sound_server().error;
  const std::string speech = speech_file();
  ASSERT_FALSE(speech.empty()) << "espeak-ng (Debian package espeak-ng) could not write speech";
  const double speech_seconds = wav_seconds(speech);
  ASSERT_GT(speech_seconds, 1.0);

  auto shell = std::make_shared<desktop_test::RecordingShell>();
  CaptureMachine machine(platform::audio_host(), capture_bar_ports());
  ASSERT_NE(machine.stream(), nullptr) << "the virtual microphone did not open";
  EXPECT_EQ(machine.stream()->sample_rate, 16000u);

  const auto started = std::chrono::steady_clock::now();
  machine.start(shell);
  ASSERT_TRUE(machine.recording());
  // paplay returns when the file has been played, so the recording is still running through all of
  // the speech and stop comes after it.
  ASSERT_EQ(std::system(("paplay -d vspk " + speech + " >/dev/null 2>&1").c_str()), 0);
  auto reply = machine.stop();
  const double recorded_for =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->sample_rate, 16000u);
  const double seconds = static_cast<double>(reply->samples.size()) / 16000.0;
  EXPECT_GE(seconds, speech_seconds * 0.9) << "the recording misses speech";
  // The upper bound also catches a wrong rate: 48000 samples a second labelled as 16000 would seem
  // three times as long as the time that passed.
  EXPECT_LE(seconds, recorded_for + 0.25) << "more audio than time passed";
  EXPECT_GT(rms(reply->samples), 0.01) << "the speech was not heard";

  const auto levels = shell->events_named("bar-level");
  ASSERT_FALSE(levels.empty());
  // A recording of 3 seconds may send 3 / 0.060 + 1 = 51 levels at most, where the extra one
  // allows for an event right at the start.
  EXPECT_LE(static_cast<double>(levels.size()), recorded_for / 0.060 + 1.0)
      << "more than one per 60 ms";
  bool heard = false;
  for (const auto& sent : levels) {
    EXPECT_EQ(sent.window, "bar");
    const float level = json_parse(sent.payload).value()["level"].get<float>();
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(level, 1.0f);
    // Speech has pauses, so one level above 0.05 is enough.
    heard = heard || level > 0.05f;
  }
  EXPECT_TRUE(heard) << "no level showed the speech";
}

TEST(CueTone, PlaysOnTheServer) {
  ASSERT_TRUE(test_sound_server().ready) << test_sound_server().error;
  // These are the pitches and lengths of the start, stop and cancel cues.
  for (auto [hz, ms] : {std::pair{880u, 70u}, {560u, 70u}, {320u, 120u}}) {
    auto played = platform::play_tone(hz, ms);
    EXPECT_TRUE(played.ok()) << hz << " Hz: " << played.error();
  }
}

TEST(CueTone, FailsQuicklyWithoutAServer) {
  std::string pattern = "/tmp/wordwhirl-nopulse-XXXXXX";
  // mkdtemp writes the folder's real name over the X's, so pattern holds that name from here on.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv below may make the pointer from getenv invalid.
  const std::string kept = runtime_dir ? runtime_dir : "";
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  // Both ways to a server are closed: the runtime folder is empty, and the named socket does not
  // exist.
  setenv("PULSE_SERVER", ("unix:" + pattern + "/none").c_str(), 1);
  auto played = platform::play_tone(880, 70);
  EXPECT_FALSE(played.ok());
  EXPECT_NE(played.error().find("no sound server answers"), std::string::npos) << played.error();
  EXPECT_EQ(platform::audio_host().default_input_device(), nullptr);
  // The environment belongs to the whole program, and the test after this one needs the real
  // server again.
  unsetenv("PULSE_SERVER");
  setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  std::filesystem::remove_all(pattern);
}

// Last: it takes the server down for the rest of the program.
TEST(MicrophoneLoss, ALostServerEndsTheStreamAndTheRecordingKeepsItsSamples) {
  ASSERT_TRUE(test_sound_server().ready) << test_sound_server().error;
  auto shell = std::make_shared<desktop_test::RecordingShell>();
  CaptureMachine machine(platform::audio_host(), capture_bar_ports());
  ASSERT_NE(machine.stream(), nullptr);
  machine.start(shell);
  ASSERT_TRUE(machine.recording());
  // The null sink's monitor delivers silence in real time: wait for some.
  for (int i = 0; i < 400 && machine.stream()->cells.samples->lock_even_if_poisoned()->empty();
       ++i) {
    // The loop gives up after 400 waits of 10 ms, about 4 seconds, so a silent source cannot hang
    // the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  desktop_test::kill_test_sound_server();
  // The stream notices the loss on its own time, so this polls for its error, again for about 4
  // seconds at most.
  for (int i = 0; i < 400 && !machine.stream()->holds_error(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(machine.stream()->holds_error());
  auto reply = machine.stop();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The samples from before the loss are still handed over: a lost server costs the rest of the
  // recording, not its start.
  EXPECT_FALSE(reply->samples.empty());
  // This runs after stop, once the samples have been taken from the failed stream.
  machine.replace_failed_stream();
  EXPECT_EQ(machine.stream(), nullptr) << "no server: no stream";
  // Starting without a stream gives no error at this point. It is stop that reports the missing
  // microphone.
  machine.start(shell);
  auto next = machine.stop();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(
      next.error(),
      "no microphone found; plug one in or set a default input in your system's sound settings");
}

}  // namespace
}  // namespace wordwhirl
