// The worker processes of the boundary sweep. A worker writes one case's
// file, loads it and, when it loads, runs its role on one second of audio,
// then reports one line and takes the next case; each case has kCaseSeconds
// of processor time (a machine busy with other work slows a case without
// making it costlier) and kCaseWaitSeconds of wall time for one that blocks.
// A case that ends the worker's process (an abort, a sanitizer report, an
// allocation above the limit, a time limit) is reported with the last
// lines the worker wrote to its standard error, and a new worker goes on
// with the next case. The parent never runs the engine, so that it forks
// before any thread exists.
#pragma once

#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "auralis.h"
#include "base/log.h"
#include "gguf_fixture.h"
#include "metadata_sweep_cases.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace metadata_sweep {

inline constexpr unsigned kCaseSeconds = 10;
inline constexpr unsigned kCaseWaitSeconds = 60;
inline constexpr int32_t kClipSamples = 16000;

// One second of a quiet tone with a little noise.
inline std::vector<float> one_second() {
    std::vector<float> pcm(kClipSamples);
    uint32_t state = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1u << 24) - 0.5f;
        pcm[i] = 0.1f * std::sin(0.07f * float(i)) + 0.01f * noise;
    }
    return pcm;
}

// A session of one analysis role, made and freed around `use`.
template <class Session, class Use>
auralis_status with_role_session(auralis_model* model, Use use) {
    Session* session = nullptr;
    const auralis::RoleSessionOptions options{.n_threads = 1};
    auralis_status s = auralis::open_role_session(model, options, &session);
    if (s != AURALIS_STATUS_OK) return s;
    s = use(session);
    auralis::free_role_session(session);
    return s;
}

// The run of the model's role on one second of audio: its status.
inline auralis_status run_role(auralis_model* model) {
    const std::vector<float> pcm = one_second();
    if (const auralis_vad_ops* vad = model->ops->vad_ops) {
        return with_role_session<auralis_vad_session>(model, [&](auralis_vad_session* s) {
            const int32_t frame = vad->frame_samples(model);
            const int64_t frames = frame > 0 ? kClipSamples / frame : 0;
            std::vector<float> probs(size_t(std::max<int64_t>(frames, 1)));
            return vad->process(s, pcm.data(), frames, probs.data());
        });
    }
    if (const auralis_langid_ops* langid = model->ops->langid_ops) {
        return with_role_session<auralis_langid_session>(model, [&](auralis_langid_session* s) {
            std::vector<float> scores;
            return langid->identify(s, pcm.data(), kClipSamples, &scores);
        });
    }
    if (const auralis_diarize_ops* diarize = model->ops->diarize_ops) {
        return with_role_session<auralis_diarize_session>(model, [&](auralis_diarize_session* s) {
            const auralis::DiarizeParams params;
            auralis::DiarizeOutput out;
            return diarize->diarize(s, pcm.data(), kClipSamples, &params, &out);
        });
    }
    auralis_session_params session_params;
    auralis_session_params_init(&session_params);
    session_params.n_threads = 1;
    auralis_session* session = nullptr;
    auralis_status s = auralis_session_init(model, &session_params, &session);
    if (s != AURALIS_STATUS_OK) return s;
    s = auralis_run(session, pcm.data(), kClipSamples, nullptr);
    (void)auralis_result_text(session);
    auralis_session_free(session);
    return s;
}

struct FirstErrorLine {
    std::string text;
    static void collect(int32_t level, const char* line, void* user_data) {
        auto* self = static_cast<FirstErrorLine*>(user_data);
        if (level >= auralis::kLogError && self->text.empty()) self->text = line;
    }
};

// Loads the file and runs it when it loads. The line: "refused: <status>
// <first error line>", "ran: <status> at <caps.sample_rate> Hz", or a
// refusal that went wrong ("refused silently", "refused, model left behind").
inline std::string load_and_run(const std::string& path) {
    FirstErrorLine error;
    auralis::set_log_sink(&FirstErrorLine::collect, &error);
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    const auralis_status load = auralis_model_load_file(path.c_str(), &params, &model);
    std::string line;
    if (load != AURALIS_STATUS_OK) {
        const char* how = model != nullptr     ? "refused, model left behind: "
                          : error.text.empty() ? "refused silently: "
                                               : "refused: ";
        line = how + std::to_string(load) + " " + error.text;
    } else {
        line = "ran: " + std::to_string(run_role(model)) + " at " + std::to_string(model->caps.sample_rate) + " Hz";
        auralis_model_free(model);
    }
    auralis::set_log_sink(nullptr, nullptr);
    for (char& c : line) c = c == '\n' ? ' ' : c;
    return line;
}

// Ends the process with SIGPROF once its threads have used `seconds` of
// processor time from now; 0 lifts the limit.
inline void limit_processor_time(unsigned seconds) {
    itimerval limit{};
    limit.it_value.tv_sec = seconds;
    setitimer(ITIMER_PROF, &limit, nullptr);
}

// The worker: the cases from `first` on, one line "<index> <outcome>" each,
// then "leaks <count>". Never returns.
[[noreturn]] inline void work(const std::vector<uint8_t>& base, const std::vector<Case>& cases, size_t first,
                              const std::string& folder, int out) {
    const std::string path = folder + "/case.bin";
    for (size_t i = first; i < cases.size(); ++i) {
        fixture::write_file(path, cases[i].bytes(base));
        limit_processor_time(kCaseSeconds);
        alarm(kCaseWaitSeconds);
        const std::string line = std::to_string(i) + " " + load_and_run(path) + "\n";
        alarm(0);
        limit_processor_time(0);
        if (write(out, line.data(), line.size()) < 0) _exit(3);
    }
    const std::string leaks = "leaks " + std::to_string(__lsan_do_recoverable_leak_check()) + "\n";
    if (write(out, leaks.data(), leaks.size()) < 0) _exit(3);
    _exit(0);
}

// The last telling lines a failed worker wrote to its standard error: the
// sanitizer's summary or the tensor library's assertion.
inline std::string tail_of(const std::string& path) {
    std::ifstream in(path);
    std::string line, keep;
    std::vector<std::string> telling, last;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        last.push_back(line);
        if (line.find("SUMMARY") != std::string::npos || line.find("GGML_ASSERT") != std::string::npos ||
            line.find("ERROR") != std::string::npos || line.find("GGML_ABORT") != std::string::npos) {
            telling.push_back(line);
        }
    }
    const std::vector<std::string>& lines = telling.empty() ? last : telling;
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) keep += lines[i] + " | ";
    return keep;
}

struct Outcome {
    bool sound = false;  // refused with a line, or loaded and ran to a status
    bool loaded = false;
    std::string line;
};

inline Outcome outcome_of(const std::string& said) {
    Outcome o;
    o.line = said;
    o.loaded = said.rfind("ran: ", 0) == 0;
    o.sound = o.loaded || said.rfind("refused: ", 0) == 0;
    return o;
}

inline std::string how_it_ended(int wait_status, const std::string& errors) {
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGPROF) {
        return "ran past " + std::to_string(kCaseSeconds) + " s of processor time";
    }
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGALRM) {
        return "waited past " + std::to_string(kCaseWaitSeconds) + " s";
    }
    const std::string how = WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                                     : "exit " + std::to_string(WEXITSTATUS(wait_status));
    return "ended the process (" + how + "): " + tail_of(errors);
}

// Every case's outcome, in order; `leaks` receives what a worker's final
// leak check found.
inline std::vector<Outcome> run_cases(const std::vector<uint8_t>& base, const std::vector<Case>& cases,
                                      const std::string& folder, std::string* leaks) {
    std::vector<Outcome> outcomes(cases.size());
    const std::string errors = folder + "/stderr.txt";
    size_t next = 0;
    while (next < cases.size()) {
        const size_t first = next;
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("no pipe");
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error_file < 0 || dup2(error_file, STDERR_FILENO) < 0) _exit(4);
            work(base, cases, first, folder, ends[1]);
        }
        close(ends[1]);
        FILE* lines = fdopen(ends[0], "r");
        char* line = nullptr;
        size_t capacity = 0;
        for (ssize_t n; (n = getline(&line, &capacity, lines)) > 0;) {
            const std::string text(line, size_t(n) - 1);
            if (text.rfind("leaks ", 0) == 0) {
                if (text != "leaks 0") *leaks += "cases " + std::to_string(first) + " on: " + tail_of(errors);
                continue;
            }
            const size_t space = text.find(' ');
            const size_t index = std::stoul(text.substr(0, space));
            outcomes[index] = outcome_of(text.substr(space + 1));
            next = index + 1;
        }
        std::free(line);
        std::fclose(lines);
        int wait_status = 0;
        waitpid(child, &wait_status, 0);
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) break;
        if (next < cases.size()) outcomes[next++].line = how_it_ended(wait_status, errors);
    }
    return outcomes;
}

}  // namespace metadata_sweep
