// Key release to text: the real program on a private X server and
// PulseAudio, with the 0.6B-geometry model of parakeet_bench (random
// weights, 30 forced tokens), five seconds of espeak-ng speech played into
// the virtual microphone while F9 is held through XTest. For each case it
// prints the median of five dictations from the release of the key to the
// arrival of the whole text in a focused X window, and the start-up warm-up;
// beside each release-to-text time, the program's own time for the
// transcription (the rest is the recording's tail, the history and the
// typing).
//
// The cases: 2 and 8 threads on idle cores, and the default thread count
// with 6 of the 8 cores kept busy. The program takes the first eight cores
// of its own affinity and pins itself to them, so run it as
// `taskset -c 8-15 build/bench/dictation_latency` beside other work.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_common.h"
#include "busy_cores.h"
#include "download/model_files.h"
#include "parakeet_geometry.h"
#include "program_run.h"

// X11 last: its macros (None, Bool, Status) clash with the headers above.
#include "capture_sound_server.h"
#include "fake_keyboard.h"
#include "insert_target_window.h"
#include "xvfb_display.h"

namespace {

using namespace e2e_test;
using Clock = std::chrono::steady_clock;

constexpr int kDictations = 5;
constexpr const char* kSettings = R"({"device": "cpu", "sound_cues": false, "onboarded": true})";
// About five seconds at espeak-ng's default rate.
constexpr const char* kSpeech =
    "this is a short dictation to measure how long the text takes to arrive after the key is released";

struct Case {
    const char* label;
    int cores;  // the program's cores; its default thread count follows them
    int busy;   // spinning workers on the same cores
    double limit_seconds;
};

struct Figures {
    std::vector<double> latencies;       // seconds from release to the whole text
    std::vector<double> transcriptions;  // the program's own seconds per dictation
    double warmup_ms = -1;
    double ready_seconds = -1;
    std::string error;
};

std::vector<int> own_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    }
    return cores;
}

void pin_to(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string core_list(const std::vector<int>& cores, int count) {
    std::string list;
    for (int i = 0; i < count && i < static_cast<int>(cores.size()); ++i) {
        list += (list.empty() ? "" : ",") + std::to_string(cores[static_cast<size_t>(i)]);
    }
    return list;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The number after each `mark` in the program's log, in order.
std::vector<double> numbers_after(const std::string& log, const std::string& mark) {
    std::vector<double> numbers;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        numbers.push_back(std::atof(log.c_str() + at + mark.size()));
    }
    return numbers;
}

// The milliseconds of the program's "[engine] warmup N ms" line.
double warmup_ms(const std::string& log) {
    const std::vector<double> ms = numbers_after(log, "[engine] warmup ");
    return ms.empty() ? -1 : ms.front();
}

// The seconds of each of the program's "[hotkey] ... chars in N ms" lines:
// from the recording's end to the cleaned-up text, before the typing.
std::vector<double> transcription_seconds(const std::string& log) {
    std::vector<double> seconds = numbers_after(log, " chars in ");
    for (double& value : seconds) value /= 1000.0;
    return seconds;
}

std::string last_record_text(const ProgramFolders& folders) {
    const auto records = non_empty_lines(read_file(folders.history()));
    if (records.empty()) return "";
    const auto record = nlohmann::json::parse(records.back(), nullptr, false);
    return record.is_object() ? record.value("text", "") : "";
}

// One dictation: F9 down, the speech, F9 up; the seconds from the release
// to the last character, or a negative value with `error` set.
double dictate(ProgramRun& program, const ProgramFolders& folders, desktop_test::TargetWindow& target,
               FakeKeyboard& keyboard, Window window, size_t index, std::string& error) {
    target.clear();
    keyboard.focus(window);
    keyboard.f9(true);
    if (!wait_until(std::chrono::seconds(10), [&] { return recordings_started(program.log()) == index + 1; })) {
        error = "the key press started no recording";
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run_bounded({"paplay", "--device=vspk", folders.speech().string()}, std::chrono::seconds(30)) != 0) {
        error = "paplay failed";
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto released = Clock::now();
    keyboard.f9(false);
    if (!wait_until(std::chrono::seconds(120),
                    [&] { return non_empty_lines(read_file(folders.history())).size() == index + 1; })) {
        error = "no history record within 120 s";
        return -1;
    }
    const std::string text = last_record_text(folders);
    if (text.empty() || target.wait_for(text) != text) {
        error = "the window did not receive the recorded text \"" + text + "\"";
        return -1;
    }
    return std::chrono::duration<double>(target.last_arrival() - released).count();
}

Figures run_case(const Case& c, const std::vector<int>& cores, const std::string& model, const fs::path& speech) {
    Figures figures;
    ProgramFolders folders;
    make_folders(folders);
    fs::create_symlink(model, folders.models() / wordwhirl::kDefaultModelFile);
    fs::copy_file(speech, folders.speech());
    write_file(folders.config(), kSettings);

    desktop_test::TargetWindow target;
    FakeKeyboard keyboard;
    if (!target.ready() || !keyboard.ready()) {
        figures.error = "cannot open the target window or XTest";
        return figures;
    }
    const Window window = keyboard.focused();
    bench::BusyCores busy(c.busy, 900.0);
    const auto started = Clock::now();
    ProgramRun program({"taskset", "-c", core_list(cores, c.cores), WORDWHIRL_PROGRAM}, folders.log(),
                       program_environment(folders, desktop_test::test_sound_server().runtime_dir));
    if (!wait_until(std::chrono::seconds(300), [&] { return engine_ready(program.log()) || !program.running(); }) ||
        !program.running()) {
        figures.error = "the model was not ready within 300 s:\n" + program.log();
        return figures;
    }
    figures.ready_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    figures.warmup_ms = warmup_ms(program.log());
    for (size_t i = 0; i < kDictations; ++i) {
        const double seconds = dictate(program, folders, target, keyboard, window, i, figures.error);
        if (seconds < 0) {
            figures.error += ":\n" + program.log();
            return figures;
        }
        figures.latencies.push_back(seconds);
    }
    figures.transcriptions = transcription_seconds(program.log());
    return figures;
}

}  // namespace

int main() {
    std::vector<int> cores = own_cores();
    if (cores.size() > 8) cores.resize(8);
    pin_to(cores);
    const int count = static_cast<int>(cores.size());
    std::printf("dictation latency on cores %s\n", core_list(cores, count).c_str());
    if (!desktop_test::test_display().ready) {
        std::printf("no X server: %s\n", desktop_test::test_display().error.c_str());
        return 1;
    }
    if (!desktop_test::test_sound_server().ready) {
        std::printf("no sound server: %s\n", desktop_test::test_sound_server().error.c_str());
        return 1;
    }
    const std::string model =
        parakeet_geometry::v3_model_path(parakeet_geometry::v3_geometry(), "parakeet-v3-geometry-q4k.gguf");
    const fs::path speech = fs::path(bench::cache_folder()) / "dictation-speech.wav";
    if (run_bounded({"espeak-ng", "-w", speech.string(), kSpeech}, std::chrono::seconds(30)) != 0) {
        std::printf("espeak-ng (Debian package espeak-ng) could not write the speech\n");
        return 1;
    }

    const Case cases[] = {
        {"2 threads, idle", std::min(2, count), 0, 1.2},
        {"8 threads, idle", count, 0, 0.6},
        {"default threads, 6 of 8 cores busy", count, std::min(6, count), 1.5},
    };
    int failures = 0;
    for (const Case& c : cases) {
        const Figures figures = run_case(c, cores, model, speech);
        if (!figures.error.empty()) {
            std::printf("%s: %s\n", c.label, figures.error.c_str());
            ++failures;
            continue;
        }
        std::printf("%s: release to text", c.label);
        for (double seconds : figures.latencies) std::printf(" %.3f", seconds);
        std::printf(" s; ready %.1f s after the start\n", figures.ready_seconds);
        std::printf("%s: of which transcription", c.label);
        for (double seconds : figures.transcriptions) std::printf(" %.3f", seconds);
        std::printf(" s\n");
        bench::report_target(std::string(c.label) + " release to text, median of 5 (s)", median(figures.latencies),
                             c.limit_seconds, true);
        bench::report_target(std::string(c.label) + " start-up warm-up (s)", figures.warmup_ms / 1000.0, 5.0, true);
    }
    return failures == 0 ? 0 : 1;
}
