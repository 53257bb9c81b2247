// The clipboard on Linux: the X11 CLIPBOARD selection. A thread of ours with
// its own connection and a hidden window owns the selection while we hold
// the text, answers other programs' requests for it, and fetches the text
// when another program owns it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_error_trap.h"

namespace wordwhirl::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Covers a whole fetch, from the question for the targets to the last chunk; arriving data does
// not extend it.
constexpr std::chrono::milliseconds kFetchLimit{1000};

// One request from a calling thread, shared with the clipboard thread. The results are written
// before `done` is set under the mutex, so the caller may read them without a lock once it has
// seen `done`.
struct Job {
  enum class Kind { Read, Write } kind = Kind::Read;
  std::string text;  // what to write
  bool done = false;
  std::optional<std::string> error;
  std::string read;
  // The number of a successful write, which the caller hands to wait_until_served.
  std::uint64_t serial = 0;
};

// A fetch of another program's text, running on the clipboard thread.
// First the owner's list of targets, then the text in the best of them.
struct Fetch {
  std::shared_ptr<Job> job;
  Clock::time_point deadline;
  // Tells which question the next SelectionNotify answers: the target list while true, the text
  // after that.
  bool asking_targets = true;
  Atom target = None;
  bool incremental = false;
  // Raw bytes in the encoding of `target`, converted only when the text is complete.
  std::string data;
};

// The format decides which member is filled: `bytes` for 8, `atoms` for 32. Any other format
// leaves both empty.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<unsigned long> atoms;  // format 32
};

std::optional<std::string> to_latin1(std::string_view text) {
  std::string latin1;
  for (char32_t c : utf8_decode(text)) {
    // Latin-1 bytes equal the first 256 code points: é (U+00E9) becomes the byte E9, while €
    // (U+20AC) makes the whole conversion fail instead of losing a character.
    if (c > 0xFF) return std::nullopt;
    latin1 += static_cast<char>(c);
  }
  return latin1;
}

// Callers queue a Job and sleep until it is done; the clipboard thread does the X work, so Xlib
// calls after the start stay on one thread. The mutex guards the queue, the serial and the time of
// serving. The owned text and the running fetch belong to the clipboard thread and need no lock.
class X11Clipboard final : public Clipboard {
 public:
  Result<std::string> read_text() override {
    auto job = run(Job::Kind::Read, {});
    if (job->error) return fail(*job->error);
    return job->read;
  }

  Result<std::uint64_t> write_text(std::string_view text) override {
    auto job = run(Job::Kind::Write, std::string(text));
    if (job->error) return fail(*job->error);
    return job->serial;
  }

  bool wait_until_served(std::uint64_t serial, Clock::time_point since,
                         Clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    // Ends early when a newer write replaces this one, which gives false, or when text was handed
    // over at or after `since`. With `since` at 10.0 s, a request served at 9.9 s does not count.
    return served_.wait_until(lock, deadline, [&] {
      return current_serial_ != serial || (served_at_ && *served_at_ >= since);
    }) && current_serial_ == serial;
  }

 private:
  std::shared_ptr<Job> run(Job::Kind kind, std::string text) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->text = std::move(text);
    std::unique_lock lock(mutex_);
    // The connection is marked lost before stop_serving takes the mutex. A job is therefore either
    // in the queue when that empties it, or refused here, and no caller is left waiting.
    if (auto started = start_locked(); !started) {
      job->error = started.error();
      return job;
    }
    jobs_.push_back(job);
    // The byte only has to make poll return. If the pipe is full, the bytes already in it do the
    // same, so a failed write does not matter.
    const char wake = 1;
    (void)!write(wake_pipe_[1], &wake, 1);
    job_done_.wait(lock, [&] { return job->done; });
    return job;
  }

  Outcome start_locked() {
    if (lost_) return fail("the connection to the X display was lost");
    if (display_ != nullptr) return success();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
      const char* name = std::getenv("DISPLAY");
      return fail(std::string("cannot open the X display ") +
                  (name ? name : "(DISPLAY is not set)"));
    }
    x11::keep_errors_quiet(display_);
    XSetIOErrorExitHandler(display_, on_connection_lost, this);
    own_connection() = display_;
    previous_io_handler() = XSetIOErrorHandler(on_io_error);
    // Non-blocking, because the clipboard thread reads until the pipe is empty and callers write
    // while they hold the mutex.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      x11::forget_display(display_);
      XCloseDisplay(display_);
      display_ = nullptr;
      return fail("cannot create the clipboard thread's wake-up pipe");
    }
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // Needed for the chunks of an incremental transfer, which are announced by property changes.
    // The selection events arrive without any mask.
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    text_ = XInternAtom(display_, "TEXT", False);
    text_plain_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    incr_ = XInternAtom(display_, "INCR", False);
    // The property on our window into which other owners put their answers.
    fetched_ = XInternAtom(display_, "WORDWHIRL_CLIPBOARD", False);
    XFlush(display_);
    std::thread([this] { serve(); }).detach();
    return success();
  }

  // ---- The clipboard thread -----------------------------------------------

  // Xlib's own handlers would end the process when the X server goes away;
  // for this connection the clipboard only stops. Other connections keep
  // the handler that was in place.
  static std::atomic<Display*>& own_connection() {
    static std::atomic<Display*> display{nullptr};
    return display;
  }
  static XIOErrorHandler& previous_io_handler() {
    static XIOErrorHandler handler = nullptr;
    return handler;
  }
  static int on_io_error(Display* display) {
    // Returning lets Xlib go on to this connection's exit handler, which only sets `lost_`.
    if (display == own_connection().load()) return 0;
    return previous_io_handler() != nullptr ? previous_io_handler()(display) : 0;
  }
  static void on_connection_lost(Display*, void* self) {
    static_cast<X11Clipboard*>(self)->lost_ = true;
  }

  // Fails the waiting jobs once the connection is gone; later calls fail
  // at once.
  void stop_serving() {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_) {
      job->error = "the connection to the X display was lost";
      job->done = true;
    }
    jobs_.clear();
    // The job of a running fetch has already left the queue, so its caller has to be released
    // separately.
    if (fetch_) {
      fetch_->job->error = "the connection to the X display was lost";
      fetch_->job->done = true;
    }
    job_done_.notify_all();
    // Waiters compare this with the serial they were given, so the step makes wait_until_served
    // return false at once.
    ++current_serial_;  // no write will be served any more
    served_.notify_all();
  }

  void serve() {
    for (;;) {
      while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (lost_) return stop_serving();
      // There is room for one fetch, so no further job is taken while it runs. Events are still
      // handled, and other programs still get our text.
      if (!fetch_) take_job();
      if (fetch_ && Clock::now() >= fetch_->deadline) {
        finish_fetch("the program that holds the clipboard did not hand over its text in time");
      }
      XFlush(display_);
      // Calls that wait for a reply also read events into Xlib's own queue. poll sees only the
      // socket and could sleep while such events wait.
      if (XPending(display_) > 0) continue;
      pollfd watched[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      // During a fetch the loop wakes every 20 ms, so the deadline is noticed even if the owner
      // stays silent. Otherwise there is no deadline to watch.
      const int timeout = fetch_ ? 20 : -1;
      (void)poll(watched, 2, timeout);
      if (watched[1].revents & POLLIN) {
        char drained[64];
        while (read(wake_pipe_[0], drained, sizeof drained) > 0) {
        }
      }
    }
  }

  void take_job() {
    std::shared_ptr<Job> job;
    {
      // Released before the job runs, because write_job and complete lock the same non-recursive
      // mutex.
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    if (job->kind == Job::Kind::Write) {
      write_job(*job);
      complete(job);
    } else {
      // A read completes its own job, often much later, when the owner's answer arrives.
      read_job(job);
    }
  }

  void complete(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex_);
    job->done = true;
    // All callers wait on the same condition, so each is woken to look at its own job.
    job_done_.notify_all();
  }

  void write_job(Job& job) {
    owned_ = job.text;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    // Setting the owner brings no reply, so the server is asked who holds the selection now.
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      owned_.reset();
      job.error = "another program keeps hold of the clipboard";
      return;
    }
    std::lock_guard lock(mutex_);
    // The new number also ends the waits for the previous write, and clearing the time below keeps
    // a serving of the old text from counting for the new one.
    job.serial = ++current_serial_;
    served_at_.reset();
    served_.notify_all();
  }

  void read_job(const std::shared_ptr<Job>& job) {
    // Asked of the server: a SelectionClear may still be on its way.
    const Window owner = XGetSelectionOwner(display_, clipboard_);
    if (owner != window_) owned_.reset();
    if (owned_) {
      job->read = *owned_;
      complete(job);
      return;
    }
    if (owner == None) {
      job->error = "the clipboard is empty";
      complete(job);
      return;
    }
    // Only starts the fetch. The job is completed by finish_fetch, from a later event or at the
    // deadline.
    fetch_ = Fetch{job, Clock::now() + kFetchLimit};
    ask(targets_);
  }

  void ask(Atom target) {
    // Removes what an abandoned fetch may have left, so it cannot be taken for the new answer.
    XDeleteProperty(display_, window_, fetched_);
    XConvertSelection(display_, clipboard_, target, fetched_, window_, CurrentTime);
  }

  // The text target to fetch from what the owner offers; none for no text.
  Atom text_target(const std::vector<unsigned long>& offered) const {
    // Our order of preference decides, not the owner's: an offer of STRING, then UTF8_STRING,
    // gives UTF8_STRING. Latin-1 comes last because it holds the fewest characters.
    for (Atom wanted : {utf8_, text_plain_, static_cast<Atom>(XA_STRING)}) {
      for (unsigned long atom : offered) {
        if (atom == wanted) return wanted;
      }
    }
    return None;
  }

  void finish_fetch(std::optional<std::string> error) {
    Fetch done = std::move(*fetch_);
    fetch_.reset();
    done.job->error = std::move(error);
    // No error means success. On failure the part received so far is dropped with `done`.
    if (!done.job->error) done.job->read = std::move(done.data);
    complete(done.job);
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case SelectionNotify:
        if (fetch_ && event.xselection.selection == clipboard_) fetched(event.xselection);
        break;
      case PropertyNotify:
        // Our own deletions also raise this event, with another state. Without the `incremental`
        // test, the property of an ordinary answer would be consumed before its SelectionNotify
        // arrives.
        if (fetch_ && fetch_->incremental && event.xproperty.atom == fetched_ &&
            event.xproperty.state == PropertyNewValue) {
          next_chunk();
        }
        break;
      default:
        break;
    }
  }

  // Reads and deletes our property; none when it is missing.
  std::optional<Property> take_property() {
    Property property;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length counts units of 4 bytes, so one call asks for up to 2147483644 bytes. Deleting on
    // read is also the signal for an incremental owner to send its next chunk.
    if (XGetWindowProperty(display_, window_, fetched_, 0, 0x1FFFFFFF, True, AnyPropertyType,
                           &property.type, &property.format, &count, &remaining,
                           &data) != Success) {
      return std::nullopt;
    }
    if (data != nullptr && property.format == 8)
      property.bytes.assign(reinterpret_cast<char*>(data), count);
    if (data != nullptr && property.format == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      property.atoms.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    // Reading a missing property succeeds with type None, so the return value alone does not show
    // it.
    if (property.type == None) return std::nullopt;
    return property;
  }

  void fetched(const XSelectionEvent& notice) {
    if (fetch_->asking_targets) return offered(notice);
    if (notice.property == None) return finish_fetch("the clipboard holds no text");
    auto property = take_property();
    if (!property) return finish_fetch("the clipboard's text could not be read");
    // take_property has already deleted the announcement, which asks the owner for the first
    // chunk; nothing more needs sending.
    if (property->type == incr_) {
      fetch_->incremental = true;  // chunks follow, each announced by a new value
      return;
    }
    fetch_->data = std::move(property->bytes);
    finish_text();
  }

  void offered(const XSelectionEvent& notice) {
    fetch_->asking_targets = false;
    if (notice.property == None) {
      // An owner that lists no targets may still give text.
      fetch_->target = utf8_;
    } else {
      auto property = take_property();
      // An answer that is not a list of atoms leaves `atoms` empty, which ends as no text.
      fetch_->target = property ? text_target(property->atoms) : None;
    }
    if (fetch_->target == None) return finish_fetch("the clipboard holds no text");
    ask(fetch_->target);
  }

  void next_chunk() {
    auto property = take_property();
    if (!property) return;
    // An empty chunk marks the end. Chunks of 65536, 65536, 100 and 0 bytes give 131172 bytes of
    // text.
    if (property->bytes.empty()) return finish_text();
    fetch_->data += property->bytes;
  }

  void finish_text() {
    if (fetch_->target == XA_STRING) {
      std::string utf8;
      // Each Latin-1 byte is a code point of its own. It is read as unsigned because E9 in a
      // signed char would be negative.
      for (unsigned char c : fetch_->data) utf8_append(utf8, c);
      fetch_->data = std::move(utf8);
    }
    finish_fetch(std::nullopt);
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Older clients name no property; by convention the target's name then serves as one.
    const Atom property = request.property != None ? request.property : request.target;
    // The data must be in place before the notice goes out, since the requestor reads it on
    // arrival. A refusal is answered too, with None, so the requestor need not wait for a timeout.
    reply.property = provide(request, property) ? property : None;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  bool provide(const XSelectionRequestEvent& request, Atom property) {
    if (request.selection != clipboard_ || !owned_) return false;
    // Listing the targets hands over no text, so it returns before the time of serving is set.
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_, text_, text_plain_, XA_STRING};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 5);
      return true;
    }
    std::optional<std::string> bytes;
    // TEXT leaves the encoding to the owner, and this type tells the requestor that it got UTF-8.
    Atom type = utf8_;
    if (request.target == utf8_ || request.target == text_ || request.target == text_plain_) {
      bytes = owned_;
      if (request.target == text_plain_) type = text_plain_;
    } else if (request.target == XA_STRING) {
      bytes = to_latin1(*owned_);
      type = XA_STRING;
    }
    // Text goes out in a single property change, so one too large for a request is refused.
    if (!bytes || bytes->size() > max_property_bytes()) return false;
    XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes->data()),
                    static_cast<int>(bytes->size()));
    std::lock_guard lock(mutex_);
    served_at_ = Clock::now();
    served_.notify_all();
    return true;
  }

  std::size_t max_property_bytes() const {
    long units = XExtendedMaxRequestSize(display_);
    // Zero means the server has no extended requests. Sizes are in units of 4 bytes: 65535 units
    // give 262040 bytes, with 100 bytes left for the request's own fields.
    if (units == 0) units = XMaxRequestSize(display_);
    return static_cast<std::size_t>(units) * 4 - 100;
  }

  std::mutex mutex_;
  std::condition_variable job_done_;
  std::condition_variable served_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::uint64_t current_serial_ = 0;
  std::optional<Clock::time_point> served_at_;
  // Atomic because the Xlib callback sets it without the mutex.
  std::atomic<bool> lost_{false};

  // Set once, then used by the clipboard thread alone.
  Display* display_ = nullptr;
  // Callers write to the second end; the clipboard thread polls and drains the first.
  int wake_pipe_[2] = {-1, -1};
  Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, text_ = None, text_plain_ = None, targets_ = None,
       incr_ = None, fetched_ = None;
  // No value means we have no text to offer, which differs from holding an empty text.
  std::optional<std::string> owned_;
  std::optional<Fetch> fetch_;
};

}  // namespace

Clipboard& clipboard() {
  // Never destroyed: its thread serves the clipboard until the process ends.
  static X11Clipboard* const instance = new X11Clipboard();
  return *instance;
}

}  // namespace wordwhirl::platform
