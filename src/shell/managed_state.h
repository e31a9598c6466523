// The registry of long-lived components, found by their type. Start-up
// registers each component once; commands and tasks look them up and hold a
// shared reference for as long as they use one. Process-wide values (the
// local secret cell, a flag or two) live here too, created on first use,
// instead of in hidden globals.
//
// Any thread may call any member.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace kestro::shell {

// The failure text for a command parameter whose state was never registered.
std::string state_not_managed_text(std::string_view key, std::string_view command);

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Registers `value` as the one T. Returns false and keeps the first value
  // when a T is already registered: a state is never replaced.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  // The registered T, or null before it is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  // The T, created by `make` on first use. Concurrent first callers get the
  // same value; `make` runs once.
  template <class T, class Make>
  std::shared_ptr<T> get_or_create(Make&& make) {
    return std::static_pointer_cast<T>(find_or_put(typeid(T), [&]() -> std::shared_ptr<void> {
      return std::static_pointer_cast<void>(std::shared_ptr<T>(make()));
    }));
  }
  template <class T>
  std::shared_ptr<T> get_or_create() {
    return get_or_create<T>([] { return std::make_shared<T>(); });
  }

  // Untyped access for the dispatcher, which knows parameter types only as
  // type indexes.
  std::shared_ptr<void> find(std::type_index type) const;

 private:
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_or_put(std::type_index type, const std::function<std::shared_ptr<void>()>& make);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kestro::shell
