// Managed state: one shared object per type, registered once at start-up and
// looked up by commands.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace kestrun::shell {

template <class T>
std::string type_name() {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(T).name();
  std::free(demangled);
  return name;
}

class StateRegistry {
 public:
  // False (and the value is dropped) when a value of T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // A missing state is a programming error: it throws, and the command
  // runner turns that into a panic record and a command error.
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) throw std::logic_error("state() called before manage() for " + type_name<T>());
    return *p;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace kestrun::shell
