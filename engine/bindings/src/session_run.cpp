/*
 * Runs one transcription on a session and returns the transcript or an error. The request is first
 * copied into a record of zero-terminated texts, and lengths are checked, all before the model's
 * lock is taken. The engine then runs under that lock, and the result is converted after the lock
 * is released. Some failures carry the partial result along in the error.
 */
#include <mutex>

#include "bindings/c_text.h"
#include "bindings/engine_session.h"
#include "shared_model_access.h"

namespace wordwhirl::bindings {
namespace {

// The record of a plain transcription with the model's own defaults.
auralis_run_params transcribe_params(const EngineApi& api) {
  auralis_run_params params;
  api.run_params_init(&params);
  params.task = AURALIS_TASK_TRANSCRIBE;
  params.timestamps = AURALIS_TIMESTAMPS_AUTO;
  params.pnc = AURALIS_TOGGLE_DEFAULT;
  params.itn = AURALIS_TOGGLE_DEFAULT;
  params.diarize = AURALIS_TOGGLE_DEFAULT;
  params.include_special_tokens = false;
  params.arch_option = -1;
  params.target_language = nullptr;
  params.extension = nullptr;
  params.prompt = nullptr;
  params.prefix = nullptr;
  return params;
}

// Zero-terminated copies of the request's texts and the run record that
// points at them; the copies live as long as this object.
class RunRecord {
 public:
  // Stops at the first text with an inner zero byte. It sets the vocabulary count but no pointers,
  // since the record still moves on its way to the caller and a short string's characters move
  // with it.
  static Expected<RunRecord> make(const EngineApi& api, const RunRequest& request) {
    RunRecord record;
    record.params_ = transcribe_params(api);
    if (request.language) {
      auto language = zero_terminated_copy(*request.language);
      if (!language) return std::move(language).error();
      record.language_ = std::move(*language);
    }
    for (const auto& term : request.vocabulary) {
      auto copy = zero_terminated_copy(term);
      if (!copy) return std::move(copy).error();
      record.terms_.push_back(std::move(*copy));
    }
    auto count = checked_i32_len(record.terms_.size());
    if (!count) return std::move(count).error();
    record.params_.n_vocabulary = *count;
    return record;
  }

  // Points the record at the copies; valid until this object moves.
  const auralis_run_params& params() {
    // Cleared so that a second call does not list the terms twice. With no terms the engine gets a
    // count of 0 and a null list.
    term_pointers_.clear();
    for (const auto& term : terms_) term_pointers_.push_back(term.c_str());
    params_.language = language_ ? language_->c_str() : nullptr;
    params_.vocabulary = term_pointers_.empty() ? nullptr : term_pointers_.data();
    return params_;
  }

 private:
  RunRecord() = default;

  auralis_run_params params_{};
  std::optional<std::string> language_;
  std::vector<std::string> terms_;
  std::vector<const char*> term_pointers_;
};

// After these statuses the session still holds output worth returning; for other failures
// error.partial stays empty.
bool keeps_partial_result(std::int32_t status) {
  return status == AURALIS_STATUS_ABORTED || status == AURALIS_STATUS_OUTPUT_TRUNCATED ||
         status == AURALIS_STATUS_OUTPUT_REPETITION;
}

}  // namespace

Expected<Transcript> session_run(EngineSession& session, const RunRequest& request,
                                 std::span<const float> samples) {
  SharedModel& model = session.model();
  const EngineApi& api = SharedModelAccess::api(model);
  auto record = RunRecord::make(api, request);
  if (!record) return std::move(record).error();
  auto n_samples = checked_i32_len(samples.size());
  if (!n_samples) return std::move(n_samples).error();

  std::int32_t status = 0;
  {
    // The stream check and the run share one lock, so no other holder of this lock can get in
    // between. It is held for the whole run, which makes runs on one model take turns.
    std::lock_guard lock(model.lock());
    if (model.stream_active_locked()) {
      return bindings_error{ErrorKind::Busy,
                            "a stream is active on this model; finish or drop it before run()",
                            std::nullopt};
    }
    status = api.run(session.handle(), samples.data(), *n_samples, &record->params());
  }

  if (status == AURALIS_STATUS_OK) return convert_result(api, session.handle());
  bindings_error error = error_from_status(api, status, "run");
  if (keeps_partial_result(status)) error.partial = convert_result(api, session.handle());
  return error;
}

}  // namespace wordwhirl::bindings
