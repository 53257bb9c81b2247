/*
 * Puts keysyms on key codes that the server's map leaves empty and takes them off again once idle.
 * The first non-empty borrow opens the display, collects the empty codes and starts the clearing
 * thread. Borrowers and that thread share one mutex for the spare list and the connection, and one
 * condition variable for their waits. A code is checked against the server's live map before it is
 * lent, lent again or cleared, because other clients can change the map at any time.
 */
#include "platform/linux/x11_borrowed_keys.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/x11_error_trap.h"

namespace wordwhirl::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

struct SpareCode {
  KeyCode code = 0;
  KeySym keysym = NoSymbol;  // NoSymbol while the code is not lent
  // Renewed by each borrow and kept after clearing, so it means something only while `keysym` is
  // set.
  Clock::time_point last_used{};
};

class LendingDesk {
 public:
  static LendingDesk& instance() {
    static LendingDesk desk;
    return desk;
  }

  ~LendingDesk() {
    {
      // Set under the mutex, so the clearing thread cannot test the flag and then go to sleep past
      // the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (clearer_.joinable()) clearer_.join();
    if (display_ == nullptr) return;
    for (SpareCode& spare : spares_) clear(spare);
    XSync(display_, False);
    forget_display(display_);
    XCloseDisplay(display_);
  }

  // Lends every keysym of `keysyms` that fits on the spare codes at once;
  // when any had to be mapped, waits for the windows to read the new map
  // before the first key goes out.
  Result<std::vector<KeyCode>> borrow(const std::vector<KeySym>& keysyms) {
    std::vector<KeyCode> codes;
    if (keysyms.empty()) return codes;
    std::unique_lock lock(mutex_);
    if (auto opened = open(); !opened) return fail(opened.error());
    bool mapped = false;
    for (KeySym keysym : keysyms) {
      // With 3 spare codes and 5 keysyms, three codes come back and the caller asks again for the
      // rest. An empty spare list passes this test, so that borrow_one reports the error.
      if (codes.size() == spares_.size() && !codes.empty()) break;
      auto code = borrow_one(lock, keysym, mapped);
      if (!code) return fail(code.error());
      codes.push_back(*code);
    }
    lock.unlock();
    // Sleeps after the unlock, so other borrowers and the clearing thread are not held up. Codes
    // that were already mapped need no wait.
    if (mapped) std::this_thread::sleep_for(kMapSettle);
    return codes;
  }

  bool is_lent(KeyCode code) {
    std::lock_guard lock(mutex_);
    return std::any_of(spares_.begin(), spares_.end(), [&](const SpareCode& spare) {
      return spare.code == code && spare.keysym != NoSymbol;
    });
  }

 private:
  Result<KeyCode> borrow_one(std::unique_lock<std::mutex>& lock, KeySym keysym, bool& mapped) {
    for (;;) {
      // Each pass starts from this search, because a wait releases the mutex and another thread
      // may have lent the same keysym or removed entries meanwhile.
      if (SpareCode* lent = find_lent(keysym)) {
        if (!still_ours(*lent)) {
          forget(*lent);
          continue;
        }
        lent->last_used = Clock::now();
        return lent->code;
      }
      if (spares_.empty()) return fail("the keyboard map has no free key code for this character");
      SpareCode& oldest = least_recently_used();
      const Clock::time_point free_at = oldest.last_used + kBorrowHold;
      // A code last used at 10.0 s can be given to another keysym from 13.0 s on; before that, a
      // slow window could read the old keystroke as the new character.
      if (oldest.keysym != NoSymbol && Clock::now() < free_at) {
        changed_.wait_until(lock, free_at);
        continue;
      }
      if (!still_ours(oldest)) {
        forget(oldest);
        continue;
      }
      mapped = true;
      return lend(oldest, keysym);
    }
  }

  LendingDesk() = default;

  Outcome open() {
    if (display_ != nullptr) return success();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return fail("cannot open the X display to map a spare key code");
    keep_errors_quiet(display_);
    find_spare_codes();
    clearer_ = std::thread([this] { clear_when_unused(); });
    return success();
  }

  // The codes without any keysym: no key of the layout produces them.
  void find_spare_codes() {
    int min_code = 8, max_code = 255, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    if (map == nullptr) return;
    // The counter is an int because a KeyCode would wrap from 255 to 0 and the loop would not end.
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym* row = map + static_cast<std::size_t>(code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym keysym) { return keysym == NoSymbol; }))
        spares_.push_back(SpareCode{static_cast<KeyCode>(code)});
    }
    XFree(map);
  }

  // Whether the server's map still holds what the desk put on the code: a
  // layout switched meanwhile may have given it to a real key, which the
  // desk must then neither overwrite nor clear.
  bool still_ours(const SpareCode& spare) {
    int per_code = 0;
    KeySym* row = XGetKeyboardMapping(display_, spare.code, 1, &per_code);
    // A map that cannot be read counts as changed, so the code is left alone.
    if (row == nullptr) return false;
    const bool ours =
        spare.keysym == NoSymbol
            ? std::all_of(row, row + per_code, [](KeySym keysym) { return keysym == NoSymbol; })
            : per_code > 0 && row[0] == spare.keysym;
    XFree(row);
    return ours;
  }

  void forget(const SpareCode& spare) {
    // `spare` refers to an element of spares_, which erase_if overwrites while it shifts the
    // others, so the code is copied first. Pointers into the list are invalid afterwards, and the
    // list is not scanned again, so the code stays out for good.
    const KeyCode code = spare.code;
    std::erase_if(spares_, [&](const SpareCode& other) { return other.code == code; });
  }

  SpareCode* find_lent(KeySym keysym) {
    auto found = std::find_if(spares_.begin(), spares_.end(),
                              [&](const SpareCode& spare) { return spare.keysym == keysym; });
    return found == spares_.end() ? nullptr : &*found;
  }

  // A code never lent counts as the oldest of all.
  SpareCode& least_recently_used() {
    return *std::min_element(spares_.begin(), spares_.end(),
                             [](const SpareCode& a, const SpareCode& b) {
                               // Free codes come before lent ones whatever their last_used says,
                               // so a cleared code is taken before a lent one is replaced. The
                               // list must not be empty.
                               if ((a.keysym == NoSymbol) != (b.keysym == NoSymbol))
                                 return a.keysym == NoSymbol;
                               return a.last_used < b.last_used;
                             });
  }

  Result<KeyCode> lend(SpareCode& spare, KeySym keysym) {
    // The same keysym without and with Shift, so the character does not depend on the Shift state.
    KeySym both[2] = {keysym, keysym};
    ErrorTrap trap(display_);
    XChangeKeyboardMapping(display_, spare.code, 2, both, 1);
    if (trap.sync_and_take_error() != 0)
      return fail("the X server refused to map a spare key code");
    spare.keysym = keysym;
    spare.last_used = Clock::now();
    // Wakes the clearing thread, which may be waiting without a time limit because nothing was
    // lent.
    changed_.notify_all();
    return spare.code;
  }

  void clear(SpareCode& spare) {
    if (spare.keysym == NoSymbol) return;
    if (!still_ours(spare)) {
      // Only the record is reset. The entry stays in the list, because clear_when_unused is
      // iterating over it.
      spare.keysym = NoSymbol;
      return;
    }
    KeySym none[2] = {NoSymbol, NoSymbol};
    ErrorTrap trap(display_);
    XChangeKeyboardMapping(display_, spare.code, 2, none, 1);
    (void)trap.sync_and_take_error();
    // Also reached when the server refused the change. The next borrow then finds a keysym on a
    // code recorded as empty, and still_ours makes it drop the code.
    spare.keysym = NoSymbol;
  }

  // The background thread: clears each code once its hold has passed.
  void clear_when_unused() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<Clock::time_point> next;
      for (SpareCode& spare : spares_) {
        if (spare.keysym == NoSymbol) continue;
        const Clock::time_point due = spare.last_used + kBorrowHold;
        if (Clock::now() >= due) {
          clear(spare);
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (next) {
        // A repeated borrow moves the due time without a notification. Lent at 0 s and used again
        // at 2 s, a code wakes this thread at 3 s, which finds it due at 5 s and sleeps again.
        changed_.wait_until(lock, *next);
      } else {
        changed_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Display* display_ = nullptr;
  std::vector<SpareCode> spares_;
  std::thread clearer_;
  bool stopping_ = false;
};

}  // namespace

Result<std::vector<KeyCode>> borrow_key_codes(const std::vector<KeySym>& keysyms) {
  return LendingDesk::instance().borrow(keysyms);
}

Result<KeyCode> borrow_key_code(KeySym keysym) {
  auto codes = borrow_key_codes({keysym});
  if (!codes) return fail(codes.error());
  // One keysym yields either an error or exactly one code, so front() has an element.
  return codes->front();
}

bool is_lent_key_code(KeyCode code) { return LendingDesk::instance().is_lent(code); }

}  // namespace wordwhirl::platform::x11
