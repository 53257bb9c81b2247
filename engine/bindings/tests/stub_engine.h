#pragma once
// Opening the stub engine libraries from tests, and models and sessions made
// through them. The library paths come from the build (STUB_ENGINE_PATH,
// STUB_ENGINE_INCOMPLETE_PATH, REAL_ENGINE_PATH).

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/engine_library.h"
#include "bindings/engine_session.h"
#include "bindings/open_model.h"
#include "stub_engine_control.h"

namespace stub {

struct StubEngine {
  std::shared_ptr<const wordwhirl::bindings::EngineLibrary> library;
  Control* control = nullptr;
};

// The complete stub, opened through the bindings, its control record reset.
inline StubEngine open_stub_engine() {
  auto library = wordwhirl::bindings::EngineLibrary::open(STUB_ENGINE_PATH);
  if (!library) throw std::runtime_error(library.error().display_text());
  // The bindings opened it already: this only finds the same handle.
  void* handle = dlopen(STUB_ENGINE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("stub engine not loaded");
  auto* find = reinterpret_cast<Control* (*)()>(dlsym(handle, "stub_engine_control"));
  dlclose(handle);
  if (find == nullptr) throw std::runtime_error("stub engine has no control record");
  Control* control = find();
  control->reset();
  return {*library, control};
}

// A model made through `library`.
inline std::shared_ptr<wordwhirl::bindings::SharedModel> make_model(
    const std::shared_ptr<const wordwhirl::bindings::EngineLibrary>& library) {
  auto model = wordwhirl::bindings::open_model_with(library, "stub.gguf", {});
  if (!model) throw std::runtime_error(model.error().display_text());
  return *model;
}

// A new session on `model`.
inline wordwhirl::bindings::EngineSession make_session(
    std::shared_ptr<wordwhirl::bindings::SharedModel> model) {
  auto session = wordwhirl::bindings::open_session(std::move(model));
  if (!session) throw std::runtime_error(session.error().display_text());
  return std::move(*session);
}

// A session on a model of its own.
inline wordwhirl::bindings::EngineSession make_session(
    const std::shared_ptr<const wordwhirl::bindings::EngineLibrary>& library) {
  return make_session(make_model(library));
}

}  // namespace stub
