// One event value of any record type, as the dispatcher hands it to every handler. Handlers
// ask for the record they care about; the value is shared and never changed after it is made.
#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace wa {

class Event {
 public:
  Event() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Event>>>
  Event(T&& record)  // NOLINT: any record converts to its event
      : record_(std::make_shared<const std::decay_t<T>>(std::forward<T>(record))),
        type_(typeid(std::decay_t<T>)) {}

  explicit operator bool() const { return record_ != nullptr; }
  std::type_index type() const { return type_; }
  template <class T>
  bool is() const {
    return record_ && type_ == std::type_index(typeid(T));
  }
  // The record when it is a T, else null.
  template <class T>
  const T* as() const {
    return is<T>() ? static_cast<const T*>(record_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const void> record_;
  std::type_index type_ = std::type_index(typeid(void));
};

}  // namespace wa
