// The real shell on a private Xvfb: stub pages call commands through the
// script bridge and receive events, and the bridge's checks hold.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/linux/gtk_shell.h"
#include "stub_app.h"
#include "temp_folder.h"
#include "x_client.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::gtk {
namespace {

using nlohmann::json;

// Runs the shell in a child with these pages; every `report` command the
// pages send is collected, and the loop ends when `reports_wanted` arrived.
// `answer` handles the other commands (returns false for unknown ones).
json run_pages(std::map<std::string, std::string> pages, std::size_t reports_wanted,
               std::function<bool(const AppHandle&, CommandCall&)> answer,
               std::string bar_page = "/bar.html") {
  // Made outside the child, so the folder is there before the shell starts and lasts until the
  // child's report is back.
  desktop_test::TempFolder folder;
  // The child's findings come back only as the string this lambda returns, so all that a test
  // wants to check has to go into that JSON text.
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    json reports = json::array();
    shell->set_command_handler([&](const AppHandle& app, CommandCall call) {
      if (call.name == "report") {
        // A report without arguments is stored as JSON null.
        reports.push_back(json::parse(call.arguments_json.value_or("null")));
        call.reply.resolve_json("null");
        // The reply goes out before the loop is told to end. Equality makes the quit happen once,
        // at the report that completes the count; a test that asks for more reports than its pages
        // send would leave the loop running.
        if (reports.size() == reports_wanted) gtk_main_quit();
        return true;
      }
      return answer(app, call);
    });
    // The shell opens a bar window as well, so a test that brings no bar page gets a blank one.
    // Pages are keyed with a leading slash, while the context takes the bare file name, hence the
    // substr(1).
    if (!pages.count(bar_page)) pages[bar_page] = "<!doctype html><title>bar</title>";
    Outcome ran = shell->run(desktop_test::stub_context(pages, "main.html", bar_page.substr(1)));
    // A failed start gives an object without "reports", which step() then shows as a missing
    // report together with the error text.
    if (!ran) return json{{"run_error", ran.error()}}.dump();
    return json{{"reports", reports}}.dump();
  });
  // With exceptions off, text that is not JSON comes back as a discarded value. The raw text is
  // kept under "broken", so that it shows up in the failure message.
  json parsed = json::parse(report, nullptr, false);
  if (parsed.is_discarded()) return json{{"broken", report}};
  return parsed;
}

// Finds the report a page tagged with `step`.
json step(const json& outcome, const std::string& name) {
  // The first match wins when a step was reported twice. Each report has to be a JSON object,
  // because value() throws on anything else.
  for (const json& r : outcome.value("reports", json::array())) {
    if (r.value("step", "") == name) return r;
  }
  // This object has no "step" key, so tests use contains("step") to prove that a report came and
  // contains("missing") to prove that it did not. Any other key read from it gives null, which
  // makes a comparison fail and print the whole outcome.
  return json{{"missing", name}, {"outcome", outcome}};
}

// The content of a file another process writes, once it is there (bounded).
std::string read_when_written(const std::string& path) {
  // 300 rounds of 50 ms give the writer about 15 seconds; after that the empty string is returned
  // and the caller's comparison fails instead of the test hanging.
  for (int round = 0; round < 300; ++round) {
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
      char line[256] = {};
      bool got = std::fgets(line, sizeof line, file) != nullptr;
      std::fclose(file);
      // The file can exist before its writer has put anything in it. fgets then returns null and
      // the loop goes on, so an empty file counts as not yet written.
      if (got) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

class ShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test starts a shell without
    // a display.
    const auto& display = desktop_test::test_display();
    ASSERT_TRUE(display.ready) << display.error;
  }
};

TEST_F(ShellBridgeTest, CommandsAnswerAndEventsArrive) {
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html><script type="module" src="./main.js"></script>)"},
      {"/main.js", R"(
import { tag } from './lib/tag.js';
const bridge = window.__WORDWHIRL__;
const report = (r) => bridge.invoke('report', r);
const stop = await bridge.listen('pong', (e) => report({ step: 'event', name: e.event, payload: e.payload }));
await bridge.listen('pong', () => report({ step: 'second listener' }));
bridge.invoke('ping', { n: 1, word: 'café' }).then((v) => report({ step: 'result', value: v, tag }));
bridge.invoke('fails').catch((e) => report({ step: 'rejected', error: e }));
bridge.invoke('no_such_command', {}).catch((e) => report({ step: 'unknown', error: e }));
bridge.invoke('ping', { big: 1n }).catch((e) => report({ step: 'unserialisable', error: e }));
bridge.invoke('bytes_in', new Uint8Array([1, 2])).then((v) => report({ step: 'bytes', value: v }));
report({ step: 'frozen', frozen: Object.isFrozen(bridge),
         replaced: (() => { try { window.__WORDWHIRL__ = null; } catch (e) {} return window.__WORDWHIRL__ !== bridge; })() });
window.stopPong = stop;
)"},
      {"/lib/tag.js", "export const tag = 'module graph loaded';"},
  };
  // Eight is the number of reports the script sends: event, second listener, result, rejected,
  // unknown, unserialisable, bytes and frozen. The single successful ping causes one event, which
  // both listeners report.
  json outcome = run_pages(pages, 8, [](const AppHandle& app, CommandCall& call) {
    if (call.name == "bytes_in") {
      // Raw bytes come without JSON arguments, so the absence of arguments_json is what tells the
      // Uint8Array from an object.
      call.reply.resolve_json(call.arguments_json ? "\"an object\"" : "\"raw bytes\"");
      return true;
    }
    if (call.name == "ping") {
      json args = json::parse(call.arguments_json.value_or("{}"));
      // The page sends n = 1 and expects 2 back. The word with its accent makes the round trip as
      // well, which shows that text outside ASCII survives both ways.
      call.reply.resolve_json(
          json{{"pong", args["n"].get<int>() + 1}, {"word", args["word"]}}.dump());
      Outcome sent = app->emit(EventTarget::window("main"), "pong", R"({"seen":true})");
      return sent.ok();
    }
    if (call.name == "fails") {
      call.reply.reject("that went wrong");
      return true;
    }
    // False marks the command as unknown, and the page gets that as a rejected promise with the
    // command's name in the error.
    return false;
  });
  EXPECT_EQ(step(outcome, "result")["value"], json({{"pong", 2}, {"word", "café"}}));
  EXPECT_EQ(step(outcome, "result")["tag"], "module graph loaded");
  EXPECT_EQ(step(outcome, "event")["name"], "pong");
  EXPECT_EQ(step(outcome, "event")["payload"], json({{"seen", true}}));
  // A second listener for the same event is added beside the first and does not replace it.
  EXPECT_TRUE(step(outcome, "second listener").contains("step"));
  EXPECT_EQ(step(outcome, "rejected")["error"], "that went wrong");
  EXPECT_EQ(step(outcome, "unknown")["error"], "command no_such_command not found");
  // JSON cannot carry the value 1n, so this call has to be rejected with the serialiser's own
  // complaint. Only the word BigInt is looked for, as the rest of the wording belongs to the
  // script engine.
  EXPECT_NE(step(outcome, "unserialisable")["error"].get<std::string>().find("BigInt"),
            std::string::npos);
  EXPECT_EQ(step(outcome, "bytes")["value"], "raw bytes");
  EXPECT_EQ(step(outcome, "frozen")["frozen"], true);
  // The page tries to set the bridge to null and swallows any exception, so what counts is whether
  // the same object is still there afterwards.
  EXPECT_EQ(step(outcome, "frozen")["replaced"], false);
}

TEST_F(ShellBridgeTest, EventsFromOneThreadKeepTheirOrderAndTheirWindow) {
  // The number goes both into the script, as the count at which main reports, and into the sending
  // thread, so the two cannot drift apart.
  constexpr int kTicks = 200;
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html><script>
const bridge = window.__WORDWHIRL__;
const seen = [];
bridge.listen('tick', (e) => {
  seen.push(e.payload.n);
  if (seen.length === )" +
                         std::to_string(kTicks) +
                         R"() bridge.invoke('report', { step: 'main ticks', seen });
});
bridge.listen('bar-only', () => bridge.invoke('report', { step: 'main heard bar-only' }));
bridge.listen('everyone', () => bridge.invoke('report', { step: 'main heard everyone' }));
bridge.invoke('start_ticks');
</script>)"},
      {"/bar.html", R"(<!doctype html><script>
const bridge = window.__WORDWHIRL__;
let ticks = 0;
bridge.listen('tick', () => { ticks += 1; });
bridge.listen('bar-only', () => bridge.invoke('report', { step: 'bar', ticks }));
bridge.listen('everyone', () => bridge.invoke('report', { step: 'bar heard everyone' }));
bridge.invoke('bar_ready');
</script>)"},
  };
  std::atomic<int> ready{0};
  // The four expected reports are two from each page. A stray "main heard bar-only" could not slip
  // past the end of the loop: without it only three others could come before main's report of
  // "everyone", which is sent later.
  json outcome = run_pages(pages, 4, [&](const AppHandle& app, CommandCall& call) {
    if (call.name != "start_ticks" && call.name != "bar_ready") return false;
    call.reply.resolve_json("null");
    // The pages load in either order. The first to call gets 1 and is only answered; the second
    // gets 2 and starts the events, when both pages have asked for their listeners.
    if (++ready < 2) return true;
    // The events come from a thread other than the one that runs the windows. It holds its own
    // copy of the handle, since the handler returns while the thread is still sending.
    std::thread([app] {
      for (int n = 0; n < kTicks; ++n) {
        (void)app->emit(EventTarget::window("main"), "tick", json{{"n", n}}.dump());
      }
      (void)app->emit(EventTarget::window("bar"), "bar-only", "null");
      (void)app->emit(EventTarget::all_windows(), "everyone", "{}");
    }).detach();
    return true;
  });
  std::vector<int> expected(kTicks);
  for (int n = 0; n < kTicks; ++n) expected[n] = n;
  // The whole list 0 to 199 is compared, so a lost, doubled or swapped tick fails the test.
  EXPECT_EQ(step(outcome, "main ticks")["seen"], json(expected));
  // The bar reports its count on "bar-only", which is sent after the last tick, so a tick that had
  // gone to the wrong window would already be counted.
  EXPECT_EQ(step(outcome, "bar")["ticks"], 0) << "events for main reached the bar";
  EXPECT_TRUE(step(outcome, "main heard bar-only").contains("missing"));
  EXPECT_TRUE(step(outcome, "main heard everyone").contains("step"));
  EXPECT_TRUE(step(outcome, "bar heard everyone").contains("step"));
}

// A command answered on the main thread (as config_set is) reaches the page
// after the events it sent first, so a page never sees its own change undone
// by a late event; also when its body goes on for a while after answering.
TEST_F(ShellBridgeTest, AnAnswerFollowsTheEventsItsCommandSentBeforeIt) {
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html><script type="module">
const bridge = window.__WORDWHIRL__;
const seen = [];
await bridge.listen('changed', (e) => seen.push(`event ${e.payload.n}`));
for (let n = 0; n < 3; n += 1) {
  await bridge.invoke('change', { n }).then(() => seen.push(`answer ${n}`));
}
bridge.invoke('report', { step: 'order', seen });
</script>)"},
  };
  json outcome = run_pages(pages, 1, [](const AppHandle& app, CommandCall& call) {
    if (call.name != "change") return false;
    const int n = json::parse(call.arguments_json.value_or("{}"))["n"].get<int>();
    Outcome sent = app->emit(EventTarget::window("main"), "changed", json{{"n", n}}.dump());
    // The answer is given straight after the emit, with nothing in between that would let the
    // event arrive first by luck.
    call.reply.resolve_json("null");
    // The handler stays busy for 300 ms after answering. If answers took a quicker way to the page
    // than events, this pause would let the answer overtake and the list would start with "answer
    // 0".
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return sent.ok();
  });
  // The page waits for each answer before its next call, so the rounds cannot overlap and there is
  // one correct order for all six entries.
  EXPECT_EQ(step(outcome, "order")["seen"],
            json({"event 0", "answer 0", "event 1", "answer 1", "event 2", "answer 2"}));
}

TEST_F(ShellBridgeTest, EventsSentBeforeThePagesHaveLoadedArriveOnceTheyHave) {
  // The setup routine runs before either page has loaded, as the app's own
  // does when it sets the bar's first phase or reports a taken hotkey.
  desktop_test::TempFolder folder;
  // The shell is set up by hand here, because run_pages has no place for a setup routine.
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    json reports = json::array();
    shell->set_command_handler([&](const AppHandle&, CommandCall call) {
      if (call.name != "report") return false;
      reports.push_back(json::parse(call.arguments_json.value_or("null")));
      call.reply.resolve_json("null");
      // One report from each page ends the loop; the page's own flag keeps it from reporting
      // twice.
      if (reports.size() == 2) gtk_main_quit();
      return true;
    });
    // "everyone" is sent last, so once it has arrived, the phases sent before it must have arrived
    // too. That makes it the signal on which a page reports.
    shell->set_setup([](const AppHandle& app) {
      for (int n = 0; n < 5; ++n)
        (void)app->emit(EventTarget::window("bar"), "phase", json{{"n", n}}.dump());
      (void)app->emit(EventTarget::all_windows(), "everyone", "{}");
    });
    // Each page reports what it heard when the last event comes, or what it
    // has 3 s after its load when that never comes.
    const std::string page = R"(<!doctype html><script type="module">
const bridge = window.__WORDWHIRL__;
const heard = [];
let sent = false;
const report = () => { if (!sent) { sent = true; bridge.invoke('report', { page: document.title, heard }); } };
bridge.listen('phase', (e) => heard.push(e.payload.n));
bridge.listen('everyone', () => { heard.push('everyone'); report(); });
window.addEventListener('load', () => setTimeout(report, 3000));
</script><title>)";
    // The shared page text stops inside an open title element, and the word added here becomes the
    // document title. The page sends that title along, which tells the two reports apart.
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", page + "main"}, {"/bar.html", page + "bar"}}, "main.html", "bar.html"));
    if (!ran) return json{{"run_error", ran.error()}}.dump();
    return reports.dump();
  });
  json reports = json::parse(report, nullptr, false);
  // A failed run gives an object and broken text gives a discarded value. Neither is an array, so
  // both stop here with the raw report printed.
  ASSERT_TRUE(reports.is_array()) << report;
  std::map<std::string, json> heard;
  // The pages may report in either order, so the lists are looked up by title and not by position.
  for (const json& r : reports) heard[r.value("page", "")] = r["heard"];
  EXPECT_EQ(heard["bar"], json({0, 1, 2, 3, 4, "everyone"})) << report;
  EXPECT_EQ(heard["main"], json({"everyone"})) << report;
}

TEST_F(ShellBridgeTest, EventsWithBadNamesOrPayloadsOrTargetsAreNotSent) {
  auto shell = create_desktop_shell();  // not run: emit checks before any window is involved
  struct Case {
    EventTarget target;
    const char* name;
    const char* payload;
    const char* error;
  };
  // Each row breaks one rule and is valid otherwise, so the expected message shows which check
  // refused it: a space in the name, an empty name, a payload cut short, and a label that no
  // window has.
  const Case cases[] = {
      {EventTarget::all_windows(), "bar phase", "{}",
       "the event name \"bar phase\" is not valid: use letters, digits and - / : _"},
      {EventTarget::all_windows(), "", "{}",
       "the event name \"\" is not valid: use letters, digits and - / : _"},
      {EventTarget::all_windows(), "x", "{oops", "the payload of event x is not JSON"},
      {EventTarget::window("tray"), "x", "null", "there is no window labelled tray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome sent = shell->emit(c.target, c.name, c.payload);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }
}

TEST_F(ShellBridgeTest, ForgedCallsAndForeignNavigationAreRefused) {
  // The script posts to the message channel directly, past the bridge's invoke. Its three reports
  // are the answer to a wrong key, the answer to a message that is not an object, and its own
  // address after trying to leave.
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html><script>
const bridge = window.__WORDWHIRL__;
const report = (r) => bridge.invoke('report', r);
const channel = window.webkit.messageHandlers.wordwhirl;
channel.postMessage({ key: 'not-the-key', command: 'secret', args: '{}' })
  .then((text) => report({ step: 'forged', answer: JSON.parse(text) }));
channel.postMessage('just text').then((text) => report({ step: 'malformed', answer: JSON.parse(text) }));
window.addEventListener('load', () => {
  location.href = 'https://example.invalid/';
  setTimeout(() => report({ step: 'still here', href: location.href }), 300);
});
</script>)"},
  };
  std::vector<std::string> delivered;
  json outcome = run_pages(pages, 3, [&](const AppHandle&, CommandCall& call) {
    delivered.push_back(call.name);
    return false;
  });
  // A refusal is an ordinary answer with ok set to false, not a broken promise, so the page can
  // parse its text like any other.
  EXPECT_EQ(step(outcome, "forged")["answer"]["ok"], false);
  // The message is about the key and not about an unknown command "secret", so the key is checked
  // before the name is looked up.
  EXPECT_EQ(step(outcome, "forged")["answer"]["error"],
            "the page sent a command without this process's invocation key");
  EXPECT_EQ(step(outcome, "malformed")["answer"]["ok"], false);
  // The page asks 300 ms after its attempt to leave. That it can still report at all, and from its
  // old address, shows that the navigation was stopped.
  EXPECT_EQ(step(outcome, "still here")["href"], "wordwhirl://localhost/main.html");
}

TEST_F(ShellBridgeTest, FollowedLinksToOtherSitesOpenInTheSystemBrowser) {
  desktop_test::TempFolder tools;
  // A stand-in for the desktop's opener that notes what it was asked to open.
  std::string opener = tools.path() + "/xdg-open";
  std::string noted = tools.path() + "/opened.txt";
  {
    std::FILE* script = std::fopen(opener.c_str(), "w");
    // The doubled percent sign leaves a plain %s in the script. The address is written without a
    // newline, so the line read back can be compared as it is, and the quotes around $1 keep it in
    // one piece.
    std::fprintf(script, "#!/bin/sh\nprintf '%%s' \"$1\" > '%s'\n", noted.c_str());
    // Closing writes the script to disk; it has to be complete before anything runs it.
    std::fclose(script);
    // Without the execute permission the search through PATH would pass this file over.
    chmod(opener.c_str(), 0755);
  }
  // The folder goes first in PATH so that this opener is found before a real one. It is set before
  // the child is started, which inherits it.
  setenv("PATH", (tools.path() + ":" + std::getenv("PATH")).c_str(), 1);
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html>
<style>html, body, a { margin: 0; display: block; width: 100%; height: 100%; }</style>
<a id="out" href="https://example.invalid/help?a=1&b=2">help</a>
<script>
window.addEventListener('load', () => window.__WORDWHIRL__.invoke('loaded'));
</script>)"},
  };
  json outcome = run_pages(pages, 1, [noted](const AppHandle& app, CommandCall& call) {
    // The click has to wait for this command: before the load event the link may not be laid out
    // yet.
    if (call.name != "loaded") return false;
    call.reply.resolve_json("null");
    // The user clicks the link in the middle of the window; once the opener
    // has run (or a generous while has passed) the page says where it is.
    std::thread([app, noted] {
      // The click and the long wait run on a thread of their own, since the main loop must be free
      // to handle the click and start the opener.
      desktop_test::XClient user;
      // The page's style stretches the link over the whole window, so any point inside the window
      // hits it and 300, 300 needs no exact layout.
      XTestFakeMotionEvent(user.display(), -1, 300, 300, 0);
      XTestFakeButtonEvent(user.display(), 1, True, 0);
      XTestFakeButtonEvent(user.display(), 1, False, 0);
      // Xlib keeps requests in a buffer. Without this the click might still be waiting there while
      // the thread watches for the file.
      XSync(user.display(), False);
      std::string opened = read_when_written(noted);
      // GTK and the web view belong to the main thread, so the script is handed over through the
      // queue and not run from here.
      auto queue = std::dynamic_pointer_cast<GtkShell>(app)->main_queue();
      queue->post([app, opened] {
        auto main_window = std::dynamic_pointer_cast<WebWindow>(app->window("main"));
        // The address is put into the script as a dumped JSON string, which adds the quotes and
        // escapes that make it a valid script literal.
        main_window->run_script(
            "window.__WORDWHIRL__.invoke('report', { step: 'after click', href: location.href, "
            "opened: " +
            json(opened).dump() + " })");
      });
    }).detach();
    return true;
  });
  // The query arrives whole: a shell that saw the bare & would have cut the address after a=1.
  EXPECT_EQ(step(outcome, "after click")["opened"], "https://example.invalid/help?a=1&b=2");
  EXPECT_EQ(step(outcome, "after click")["href"], "wordwhirl://localhost/main.html");
}

TEST_F(ShellBridgeTest, PagesAreServedByExactPathWithTheirContentType) {
  std::map<std::string, std::string> pages = {
      {"/main.html", R"(<!doctype html><script type="module">
const bridge = window.__WORDWHIRL__;
const probe = async (path) => {
  const response = await fetch(path);
  return { path, status: response.status, type: response.headers.get('content-type'), body: await response.text() };
};
const results = [];
for (const path of ['/style.css', '/Style.css', '/pages/data.json', '/missing.js', '/pages/../style.css']) {
  results.push(await probe(path));
}
bridge.invoke('report', { step: 'fetches', results });
</script>)"},
      {"/style.css", "body { color: black; }\n"},
      {"/pages/data.json", R"({"a":1})"},
  };
  // The page sends nothing but its report, which run_pages takes itself, so any other command is
  // unknown.
  json outcome = run_pages(pages, 1, [](const AppHandle&, CommandCall&) { return false; });
  json results = step(outcome, "fetches")["results"];
  ASSERT_TRUE(results.is_array()) << outcome.dump();
  struct Expected {
    const char* path;
    int status;
    const char* type;
  };
  // The rows stand in the same order as the paths in the script, which fetches them one after
  // another. "/Style.css" is missing although "/style.css" exists, because letter case counts, and
  // a missing page is answered as plain text whatever its extension.
  const Expected table[] = {
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/Style.css", 404, "text/plain; charset=utf-8"},
      {"/pages/data.json", 200, "application/json"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/pages/../style.css", 200, "text/css; charset=utf-8"},  // the page's URL resolver folds
                                                                // "..": the table holds /style.css
  };
  // The loop below reads both lists by the same index, so a difference in length has to stop the
  // test first.
  ASSERT_EQ(results.size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].path);
    EXPECT_EQ(results[i]["status"], table[i].status);
    EXPECT_EQ(results[i]["type"], table[i].type);
  }
  EXPECT_EQ(results[0]["body"], "body { color: black; }\n");
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
