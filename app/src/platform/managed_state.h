#pragma once
// One shared value per type, kept for the life of the application.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace wordwhirl::platform {

class ManagedState {
 public:
  // Places a value of type T; a second value of the same type is refused
  // (returns false) and the first stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The value of type T, or null when none was placed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace wordwhirl::platform
