/*
 * Loads the engine's shared library at run time and gathers its C functions into one table of
 * pointers, which the rest of the bindings call through. Opening either yields a library with
 * every entry point bound or an error, never a partly filled table. The path comes from a
 * process-wide setting guarded by a mutex, or by default from the directory of the running
 * executable.
 */
#include "bindings/engine_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace wordwhirl::bindings {
namespace {

// Resolves the entry points one by one and remembers the first that is
// missing.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* handle) : handle_(handle) {}

  // The slot's own type decides the cast, so the name passed in must belong to a function of
  // exactly that signature; nothing checks this at run time. Binding goes on after a missing name,
  // but only the first one is kept for the error message.
  template <class Function>
  void bind(Function*& slot, const char* name) {
    slot = reinterpret_cast<Function*>(dlsym(handle_, name));
    if (slot == nullptr && !missing_) missing_ = name;
  }

  const std::optional<std::string>& missing() const { return missing_; }

 private:
  void* handle_;
  std::optional<std::string> missing_;
};

// Each entry point the bindings call needs a line here. A slot left out stays null from the value
// initialization and is not reported as missing.
EngineApi bind_entry_points(SymbolBinder& binder) {
  EngineApi api{};
  binder.bind(api.version, "auralis_version");
  binder.bind(api.status_string, "auralis_status_string");
  binder.bind(api.model_params_init, "auralis_model_params_init");
  binder.bind(api.session_params_init, "auralis_session_params_init");
  binder.bind(api.run_params_init, "auralis_run_params_init");
  binder.bind(api.capabilities_init, "auralis_capabilities_init");
  binder.bind(api.timings_init, "auralis_timings_init");
  binder.bind(api.token_info_init, "auralis_token_info_init");
  binder.bind(api.word_info_init, "auralis_word_info_init");
  binder.bind(api.segment_info_init, "auralis_segment_info_init");
  binder.bind(api.speaker_turn_info_init, "auralis_speaker_turn_info_init");
  binder.bind(api.model_load_file, "auralis_model_load_file");
  binder.bind(api.model_free, "auralis_model_free");
  binder.bind(api.model_get_capabilities, "auralis_model_get_capabilities");
  binder.bind(api.model_backend_name, "auralis_model_backend_name");
  binder.bind(api.session_init, "auralis_session_init");
  binder.bind(api.session_free, "auralis_session_free");
  binder.bind(api.run, "auralis_run");
  binder.bind(api.result_text, "auralis_result_text");
  binder.bind(api.result_raw_text, "auralis_result_raw_text");
  binder.bind(api.result_language, "auralis_result_language");
  binder.bind(api.result_timestamps, "auralis_result_timestamps");
  binder.bind(api.result_n_tokens, "auralis_result_n_tokens");
  binder.bind(api.result_n_words, "auralis_result_n_words");
  binder.bind(api.result_n_segments, "auralis_result_n_segments");
  binder.bind(api.result_n_speaker_turns, "auralis_result_n_speaker_turns");
  binder.bind(api.result_get_token, "auralis_result_get_token");
  binder.bind(api.result_get_word, "auralis_result_get_word");
  binder.bind(api.result_get_segment, "auralis_result_get_segment");
  binder.bind(api.result_get_speaker_turn, "auralis_result_get_speaker_turn");
  binder.bind(api.result_get_timings, "auralis_result_get_timings");
  return api;
}

// An executable at /opt/app/bin/tool gives /opt/app/bin/libauralis.so. If the link cannot be read,
// the bare file name is returned, and dlopen then searches the loader's usual places because the
// name has no slash.
std::filesystem::path beside_executable(const char* file_name) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return file_name;
  return executable.parent_path() / file_name;
}

struct ChosenPath {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

// The static is created on first use, so the path can be set or read even while other static
// objects are still being initialized.
ChosenPath& chosen_path() {
  static ChosenPath chosen;
  return chosen;
}

}  // namespace

Expected<std::shared_ptr<const EngineLibrary>> EngineLibrary::open(
    const std::filesystem::path& path) {
  // Never unmapped: the engine's own threads and static state may outlive
  // the last model.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    // dlerror describes the latest failure and clears it, so it is read before any other dl call.
    const char* reason = dlerror();
    return bindings_error{ErrorKind::LoadFailed,
                          "could not open the speech engine library " + path.string() + ": " +
                              (reason ? reason : "unknown reason"),
                          std::nullopt};
  }
  SymbolBinder binder(handle);
  const EngineApi api = bind_entry_points(binder);
  // A missing function means an engine of another version, so the kind is VersionMismatch rather
  // than LoadFailed, although the file itself opened.
  if (binder.missing()) {
    dlclose(handle);
    return bindings_error{ErrorKind::VersionMismatch,
                          "the speech engine library " + path.string() + " has no entry point " +
                              *binder.missing() + "; install the engine that came with Wordwhirl",
                          std::nullopt};
  }
  return std::shared_ptr<const EngineLibrary>(new EngineLibrary(handle, path, api));
}

EngineLibrary::EngineLibrary(void* handle, std::filesystem::path path, const EngineApi& api)
    : handle_(handle), path_(std::move(path)), api_(api) {}

// Gives back the reference taken by dlopen; because of RTLD_NODELETE the code stays mapped.
EngineLibrary::~EngineLibrary() { dlclose(handle_); }

// Returns a copy, so the caller can use the path after the lock is released.
std::filesystem::path engine_library_path() {
  auto& chosen = chosen_path();
  std::lock_guard lock(chosen.mutex);
  if (chosen.path) return *chosen.path;
  return beside_executable("libauralis.so");
}

// Affects only later lookups. process_engine looks the path up once, so a path set after its first
// call does not change the engine it returns.
void set_engine_library_path(std::filesystem::path path) {
  auto& chosen = chosen_path();
  std::lock_guard lock(chosen.mutex);
  chosen.path = std::move(path);
}

}  // namespace wordwhirl::bindings
