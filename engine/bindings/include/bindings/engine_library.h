#pragma once
// The speech engine as the application reaches it: the shared library
// libauralis.so opened at run time and the table of its entry points. An
// engine that lacks an entry point is refused whole, so no call can land on
// a missing function.

#include <filesystem>
#include <memory>

#include "auralis.h"
#include "bindings/expected.h"

namespace wordwhirl::bindings {

// The engine's entry points, named after the functions without "auralis_".
struct EngineApi {
  const char* (*version)();
  const char* (*status_string)(auralis_status status);

  void (*model_params_init)(auralis_model_params* params);
  void (*session_params_init)(auralis_session_params* params);
  void (*run_params_init)(auralis_run_params* params);
  void (*capabilities_init)(auralis_capabilities* caps);
  void (*timings_init)(auralis_timings* timings);
  void (*token_info_init)(auralis_token_info* info);
  void (*word_info_init)(auralis_word_info* info);
  void (*segment_info_init)(auralis_segment_info* info);
  void (*speaker_turn_info_init)(auralis_speaker_turn_info* info);

  auralis_status (*model_load_file)(const char* path, const auralis_model_params* params,
                                    auralis_model** out);
  void (*model_free)(auralis_model* model);
  auralis_status (*model_get_capabilities)(const auralis_model* model, auralis_capabilities* out);
  const char* (*model_backend_name)(const auralis_model* model);
  auralis_status (*session_init)(auralis_model* model, const auralis_session_params* params,
                                 auralis_session** out);
  void (*session_free)(auralis_session* session);
  auralis_status (*run)(auralis_session* session, const float* pcm, int32_t n_samples,
                        const auralis_run_params* params);

  const char* (*result_text)(const auralis_session* session);
  const char* (*result_raw_text)(const auralis_session* session);
  const char* (*result_language)(const auralis_session* session);
  int32_t (*result_timestamps)(const auralis_session* session);
  int32_t (*result_n_tokens)(const auralis_session* session);
  int32_t (*result_n_words)(const auralis_session* session);
  int32_t (*result_n_segments)(const auralis_session* session);
  int32_t (*result_n_speaker_turns)(const auralis_session* session);
  auralis_status (*result_get_token)(const auralis_session* session, int32_t index,
                                     auralis_token_info* out);
  auralis_status (*result_get_word)(const auralis_session* session, int32_t index,
                                    auralis_word_info* out);
  auralis_status (*result_get_segment)(const auralis_session* session, int32_t index,
                                       auralis_segment_info* out);
  auralis_status (*result_get_speaker_turn)(const auralis_session* session, int32_t index,
                                            auralis_speaker_turn_info* out);
  auralis_status (*result_get_timings)(const auralis_session* session, auralis_timings* out);
};

// One opened engine library. It stays mapped while any model made through
// it lives (models keep a reference).
class EngineLibrary {
 public:
  // Opens the library at `path` and resolves every entry point. Fails with
  // LoadFailed when the file cannot be opened and with VersionMismatch when
  // an entry point is missing.
  static Expected<std::shared_ptr<const EngineLibrary>> open(const std::filesystem::path& path);

  ~EngineLibrary();
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  const EngineApi& api() const { return api_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  EngineLibrary(void* handle, std::filesystem::path path, const EngineApi& api);

  void* handle_;
  std::filesystem::path path_;
  EngineApi api_;
};

// Where the process's engine library is looked for: the path set with
// `set_engine_library_path`, else libauralis.so beside the executable.
std::filesystem::path engine_library_path();

// Names the engine library to use; only the first opening of the process's
// engine reads it.
void set_engine_library_path(std::filesystem::path path);

}  // namespace wordwhirl::bindings
