// The microphone on Linux: the PulseAudio server's default source.

#include <pulse/pulseaudio.h>

#include <optional>
#include <utility>

#include "platform/audio_capture.h"
#include "platform/linux/pulse_session.h"

namespace wordwhirl::platform {

namespace {

using pulse::PulseSession;

// 20 ms fragments keep the level meter lively.
constexpr std::uint32_t kFragmentMs = 20;

struct SourceFacts {
  std::string source;       // the server's name of the source
  std::string description;  // its friendly name
  pa_sample_spec sample_spec{};
};

// Chooses the format the app will record in, not the one the source uses: 16-bit sources of either
// byte order stay 16-bit, and the rest, such as 24-bit ones, become float.
SampleFormat format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;  // the server converts every other format
  }
}

// Asks for the machine's own byte order, so that deliver can view the bytes directly as int16_t or
// float.
pa_sample_format_t server_format(SampleFormat format) {
  return format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
}

// Lives on the stack of default_source_facts while the event thread fills it in. That works
// because finish_locked cancels an operation that did not complete, so the callback cannot write
// here later.
struct ServerInfoQuery {
  PulseSession* session;
  std::optional<std::string> default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerInfoQuery*>(userdata);
  // A null info means the query failed; default_source then stays empty and the caller gives up.
  if (info != nullptr && info->default_source_name != nullptr) {
    query->default_source = info->default_source_name;
  }
  query->session->wake();
}

struct SourceInfoQuery {
  PulseSession* session;
  std::optional<SourceFacts> facts;
};

// Called once for the source found and again with a nonzero eol to end the list. The first entry
// is kept, and its strings are copied because info is valid only during the callback.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceInfoQuery*>(userdata);
  if (eol == 0 && info != nullptr && !query->facts) {
    query->facts =
        SourceFacts{info->name, info->description ? info->description : "", info->sample_spec};
  }
  query->session->wake();
}

// Makes two round trips on a short-lived connection: the server's default source name first, then
// that source's details. Any failure on the way gives nullopt.
std::optional<SourceFacts> default_source_facts() {
  auto session = PulseSession::open("Wordwhirl device check");
  if (!session) return std::nullopt;
  // Declared after the session, so it is released first; the session's destructor must run without
  // the lock held.
  PulseSession::Lock lock(**session);
  ServerInfoQuery server{session->get(), std::nullopt};
  if (!(*session)->finish_locked(
          pa_context_get_server_info((*session)->context(), on_server_info, &server),
          pulse::kServerAnswerLimit) ||
      !server.default_source) {
    return std::nullopt;
  }
  SourceInfoQuery source{session->get(), std::nullopt};
  if (!(*session)->finish_locked(
          pa_context_get_source_info_by_name((*session)->context(), server.default_source->c_str(),
                                             on_source_info, &source),
          pulse::kServerAnswerLimit)) {
    return std::nullopt;
  }
  return source.facts;
}

// Records from one source over a session of its own. The PulseAudio callbacks run on the session's
// event thread with the loop locked, and the public methods take the same lock, so stream_, ready_
// and reported_ need no other guard. The data and error callbacks must not call play or pause,
// which would lock the loop from its own thread.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<PulseSession> session, InputCallbacks callbacks)
      : session_(std::move(session)), callbacks_(std::move(callbacks)) {}

  ~PulseInputStream() override {
    // Without a stream, connect never registered a callback that points here.
    if (stream_ == nullptr) return;
    PulseSession::Lock lock(*session_);
    // The callbacks are cleared before the disconnect, so that closing the stream ourselves is not
    // reported as an error and the event thread no longer reaches this object. The lock ends with
    // this body, before session_ is destroyed and stops the thread.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_context_set_state_callback(session_->context(), nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Outcome connect(const SourceFacts& source, const InputConfig& config) {
    pa_sample_spec sample_spec{server_format(config.format), config.sample_rate,
                               static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&sample_spec))
      return fail("the sound server refuses this input configuration");
    PulseSession::Lock lock(*session_);
    stream_ = pa_stream_new(session_->context(), "Wordwhirl microphone", &sample_spec, nullptr);
    if (stream_ == nullptr) return fail(session_->last_error());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    // Replaces the callback that PulseSession::open installed. The new one must therefore also
    // call wake, or a wait would not notice a lost connection before its limit.
    pa_context_set_state_callback(session_->context(), on_context_state, this);
    pa_buffer_attr buffer{};
    // The largest value leaves the maximum buffer length to the server.
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    // Turns the fragment time into bytes: at 48000 Hz, mono float, 20 ms is 960 samples of 4
    // bytes, so 3840.
    buffer.fragsize =
        static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &sample_spec));
    // The stream starts corked, so no audio flows until play; the latency flag lets the server
    // adjust the source to the fragment size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.source.c_str(), &buffer, flags) < 0) {
      return fail(session_->last_error());
    }
    // Leaving PA_STREAM_CREATING may mean success or failure, so the state is checked again below.
    const bool settled =
        session_->wait_locked([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                              pulse::kServerAnswerLimit);
    if (!settled) return fail("the sound server did not open the stream in time");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(session_->last_error());
    // From here on a failure goes to the error callback; earlier ones are returned by connect and
    // report ignores them.
    ready_ = true;
    return success();
  }

  // Flushes before uncorking, so that audio left in the buffer from before is not delivered as
  // new. A failed flush is ignored; only the uncorking decides the outcome.
  Outcome play() override {
    PulseSession::Lock lock(*session_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail("the stream is closed (" + session_->last_error() + ")");
    }
    (void)session_->finish_locked(
        pa_stream_flush(stream_, PulseSession::wake_on_success, session_.get()),
        pulse::kServerAnswerLimit);
    return cork_locked(false);
  }

  Outcome pause() override {
    PulseSession::Lock lock(*session_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("the stream is closed");
    return cork_locked(true);
  }

 private:
  // Needs the loop locked by the caller. It returns once the server has confirmed the change, or
  // fails when the limit passes or the connection is lost.
  Outcome cork_locked(bool corked) {
    if (!session_->finish_locked(
            pa_stream_cork(stream_, corked ? 1 : 0, PulseSession::wake_on_success, session_.get()),
            pulse::kServerAnswerLimit)) {
      return fail("the sound server did not " + std::string(corked ? "pause" : "start") +
                  " the stream (" + session_->last_error() + ")");
    }
    return success();
  }

  // Passes on at most one error per stream, since a lost connection can trigger both the stream's
  // and the context's state callback.
  void report(const std::string& description) {
    if (reported_ || !ready_) return;
    reported_ = true;
    if (callbacks_.error) callbacks_.error(description);
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->report("the sound server closed the stream (" + self->session_->last_error() + ")");
    }
    self->session_->wake();
  }

  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      self->report("the connection to the sound server was lost (" + self->session_->last_error() +
                   ")");
    }
    self->session_->wake();
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // Zero bytes means that nothing is buffered, and then there is no fragment to drop.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // Null data with a nonzero size is a gap in the recording. It is skipped but must still be
      // dropped, or the loop would meet it again.
      if (data != nullptr) self->deliver(data, bytes);
      pa_stream_drop(stream);
    }
  }

  // Hands over a view of PulseAudio's own buffer, valid only until on_read drops the fragment, so
  // a receiver that keeps samples must copy them. The span counts samples across all channels:
  // 3840 bytes of float are 960 samples, or 480 frames in stereo.
  void deliver(const void* data, std::size_t bytes) {
    if (!callbacks_.data) return;
    const pa_sample_spec* sample_spec = pa_stream_get_sample_spec(stream_);
    if (sample_spec->format == PA_SAMPLE_S16NE) {
      callbacks_.data(
          std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), bytes / 2));
    } else {
      callbacks_.data(std::span<const float>(static_cast<const float*>(data), bytes / 4));
    }
  }

  std::unique_ptr<PulseSession> session_;
  InputCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

// Keeps the facts read when the device was looked up. Streams are opened by that source name, even
// if the server's default changes later.
class PulseDevice final : public CaptureDevice {
 public:
  explicit PulseDevice(SourceFacts facts) : facts_(std::move(facts)) {}

  Result<std::string> name() override {
    if (facts_.description.empty()) return fail("the source has no description");
    return facts_.description;
  }

  Result<InputConfig> default_input_config() override {
    InputConfig config;
    config.sample_rate = facts_.sample_spec.rate;
    config.channels = facts_.sample_spec.channels;
    // The format is what the stream will deliver, while format_name below tells what the source
    // itself uses; a 24-bit source shows F32 beside its own 24-bit name.
    config.format = format_of(facts_.sample_spec.format);
    config.format_name = pa_sample_format_to_string(facts_.sample_spec.format);
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          InputCallbacks callbacks) override {
    auto session = PulseSession::open("Wordwhirl");
    if (!session) return fail(session.error());
    auto stream = std::make_unique<PulseInputStream>(std::move(*session), std::move(callbacks));
    // On failure the half-built stream is destroyed here, and its destructor releases whatever
    // connect had set up.
    if (auto connected = stream->connect(facts_, config); !connected)
      return fail(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  SourceFacts facts_;
};

class PulseAudioHost final : public AudioHost {
 public:
  std::unique_ptr<CaptureDevice> default_input_device() override {
    auto facts = default_source_facts();
    // No server, no default source and no answer in time all look the same to the caller: no
    // device.
    if (!facts) return nullptr;
    return std::make_unique<PulseDevice>(std::move(*facts));
  }
};

}  // namespace

AudioHost& audio_host() {
  // Never destroyed: the capture thread uses it until the process ends.
  static auto* const host = new PulseAudioHost();
  return *host;
}

}  // namespace wordwhirl::platform
