// Binding command bodies to command names. A body is a plain function (or a
// lambda); its parameters say what it needs:
//   - by value or const&: a named argument, decoded from the key given for
//     it, in order (std::optional<T>: absent or null is none;
//     kestrun::shell::Channel: an IPC channel; nlohmann::json: any value);
//   - T& (non-const): the managed state of type T;
//   - const CommandContext& or kestrun::shell::EventSink&: the context;
//   - LogBatch: the checked raw body (log_append).
// It returns CmdResult<T>, CmdResult<void>, a plain T, void, or an
// asio::awaitable of one of these for bodies that wait asynchronously. T
// becomes JSON through nlohmann (to_json) or a member to_json(); use
// nlohmann::ordered_json where member order matters.
//
//   w.bind("fs_read", &workspace::fs_read, "path");
//
// Where the body runs (delivering thread, task, blocking pool) comes from the
// command table, not from the binding.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/runtime/runtime.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/commands/args.hpp"
#include "src/commands/context.hpp"
#include "src/commands/table.hpp"

namespace kestrun::commands {

namespace asio = boost::asio;

// A body's value that is already serialised JSON, passed on unchanged.
struct JsonText {
  std::string text;
};

// A command's answer: the JSON text of its value, or its error text.
using Outcome = Result<std::string, std::string>;

struct Invocation {
  std::shared_ptr<const CommandContext> ctx;
  kestrun::shell::Call call;
};

class BoundBody {
 public:
  virtual ~BoundBody() = default;
  virtual bool is_async() const = 0;
  // Decodes the arguments and runs the body on the calling thread (the
  // delivering thread, or a runtime worker for a plain task body).
  virtual Outcome run_here(const Invocation& inv) = 0;
  // Decodes on the task, then runs the body on the task or, when `blocking`,
  // through run_blocking.
  virtual asio::awaitable<Outcome> run_task(const Invocation& inv, bool blocking) = 0;
  // The arguments the body decodes, in order, as a caller writes them: the
  // key, "?" after an optional one; a raw body is "<raw body>".
  virtual std::vector<std::string> argument_names() const = 0;
};

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (*)(A...)> {};

template <class T>
struct awaitable_of {
  static constexpr bool value = false;
  using type = T;
};
template <class T, class E>
struct awaitable_of<asio::awaitable<T, E>> {
  static constexpr bool value = true;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {
  using value_type = T;
};

template <class P>
struct Param {
  using D = std::remove_cvref_t<P>;
  static constexpr bool ctx = std::is_same_v<D, CommandContext>;
  static constexpr bool events = std::is_same_v<D, kestrun::shell::EventSink>;
  static constexpr bool raw = std::is_same_v<D, LogBatch>;
  static constexpr bool state = std::is_lvalue_reference_v<P> &&
                                !std::is_const_v<std::remove_reference_t<P>> && !ctx && !events;
  static constexpr bool keyed = !ctx && !events && !raw && !state;
  // What the decoder keeps until the call.
  using slot =
      std::conditional_t<ctx, const CommandContext*, std::conditional_t<events || state, D*, D>>;
};

template <class Tuple, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> keyed_flags(std::index_sequence<I...>) {
  return {Param<std::tuple_element_t<I, Tuple>>::keyed...};
}

template <class Tuple>
constexpr std::size_t keyed_count() {
  constexpr auto n = std::tuple_size_v<Tuple>;
  constexpr auto flags = keyed_flags<Tuple>(std::make_index_sequence<n>{});
  std::size_t c = 0;
  for (bool f : flags) c += f ? 1 : 0;
  return c;
}

template <class Tuple, std::size_t I>
constexpr std::size_t key_index() {
  constexpr auto flags = keyed_flags<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  std::size_t c = 0;
  for (std::size_t k = 0; k < I; ++k) c += flags[k] ? 1 : 0;
  return c;
}

template <class P>
Result<typename Param<P>::slot, std::string> fetch(const ArgSource& src, const CommandContext& ctx,
                                                   std::string_view key) {
  using PP = Param<P>;
  using D = typename PP::D;
  if constexpr (PP::ctx) {
    return &ctx;
  } else if constexpr (PP::events) {
    return ctx.events.get();
  } else if constexpr (PP::state) {
    // A state never registered is a programming error: it throws, and the
    // entry turns that into a panic record and an error.
    return &ctx.states->template state<D>();
  } else if constexpr (PP::raw) {
    return decode_log_batch(src.call.body);
  } else if constexpr (std::is_same_v<D, kestrun::shell::Channel>) {
    return decode_channel_arg(src, key);
  } else if constexpr (is_optional<D>::value) {
    return decode_optional_arg<typename D::value_type>(src, key);
  } else {
    return decode_arg<D>(src, key);
  }
}

template <class P, class S>
decltype(auto) unwrap(S& slot) {
  if constexpr (std::is_pointer_v<S>) {
    return *slot;
  } else {
    return std::move(slot);
  }
}

template <class T>
std::string to_json_text(const T& v) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  if constexpr (std::is_same_v<T, JsonText>) {
    return v.text;
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    return v.dump(-1, ' ', false, replace);
  } else if constexpr (requires { v.to_json(); }) {
    return to_json_text(v.to_json());
  } else {
    return nlohmann::json(v).dump(-1, ' ', false, replace);
  }
}

inline std::string error_text(const CommandError& e) {
  return e.message;
}
inline std::string error_text(const std::string& e) {
  return e;
}

// The answer of a body's return value.
template <class R>
Outcome finish(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!r.has_value()) return fail(error_text(r.error()));
    if constexpr (std::is_void_v<typename is_result<V>::value_type>) {
      return std::string("null");
    } else if constexpr (std::is_same_v<typename is_result<V>::value_type, JsonText> &&
                         !std::is_lvalue_reference_v<R>) {
      // Moved, not copied: such an answer may be a whole transcript.
      return std::move(r.value().text);
    } else {
      return to_json_text(r.value());
    }
  } else if constexpr (std::is_same_v<V, JsonText> && !std::is_lvalue_reference_v<R>) {
    return std::move(r.text);
  } else {
    return to_json_text(r);
  }
}

template <class F, class Ret, class Tuple>
class BoundBodyImpl;

template <class F, class Ret, class... Ps>
class BoundBodyImpl<F, Ret, std::tuple<Ps...>> final : public BoundBody {
  using Args = std::tuple<Ps...>;
  static constexpr std::size_t kKeys = keyed_count<Args>();
  using Aw = awaitable_of<Ret>;
  using Slots = std::tuple<std::optional<typename Param<Ps>::slot>...>;

 public:
  BoundBodyImpl(std::string_view name, F f, std::array<std::string_view, kKeys> keys)
      : name_(name), f_(std::move(f)), keys_(keys) {}

  bool is_async() const override { return Aw::value; }

  std::vector<std::string> argument_names() const override {
    std::vector<std::string> names;
    describe(names, std::index_sequence_for<Ps...>{});
    return names;
  }

  Outcome run_here(const Invocation& inv) override {
    if constexpr (Aw::value) {
      return fail(std::string("internal error: command ") + std::string(name_) +
                  " cannot answer on the delivering thread");
    } else {
      Slots slots;
      if (auto err = decode(inv, slots, std::index_sequence_for<Ps...>{})) return fail(*err);
      return call(slots, std::index_sequence_for<Ps...>{});
    }
  }

  asio::awaitable<Outcome> run_task(const Invocation& inv, bool blocking) override {
    Slots slots;
    if (auto err = decode(inv, slots, std::index_sequence_for<Ps...>{})) co_return fail(*err);
    if constexpr (Aw::value) {
      if constexpr (std::is_void_v<typename Aw::type>) {
        co_await invoke(slots, std::index_sequence_for<Ps...>{});
        co_return std::string("null");
      } else {
        auto r = co_await invoke(slots, std::index_sequence_for<Ps...>{});
        co_return finish(std::move(r));
      }
    } else {
      if (!blocking) co_return call(slots, std::index_sequence_for<Ps...>{});
      auto r = co_await runtime::run_blocking(
          [this, &slots]() -> Outcome { return call(slots, std::index_sequence_for<Ps...>{}); },
          name_);
      if (!r) co_return fail(r.error().message);
      co_return std::move(*r);
    }
  }

 private:
  template <std::size_t... I>
  std::optional<std::string> decode(const Invocation& inv, Slots& slots,
                                    std::index_sequence<I...>) const {
    ArgSource src{name_, inv.call};
    std::optional<std::string> err;
    auto step = [&]<std::size_t K>() -> bool {
      using P = std::tuple_element_t<K, Args>;
      std::string_view key;
      if constexpr (Param<P>::keyed) key = keys_[key_index<Args, K>()];
      auto r = fetch<P>(src, *inv.ctx, key);
      if (!r) {
        err = std::move(r).error();
        return false;
      }
      std::get<K>(slots).emplace(std::move(*r));
      return true;
    };
    (void)step;  // unused when the body takes nothing
    (void)(step.template operator()<I>() && ...);
    return err;
  }

  template <std::size_t... I>
  decltype(auto) invoke(Slots& slots, std::index_sequence<I...>) const {
    return std::invoke(f_, unwrap<Ps>(*std::get<I>(slots))...);
  }

  template <std::size_t... I>
  Outcome call(Slots& slots, std::index_sequence<I...> seq) const {
    if constexpr (std::is_void_v<Ret>) {
      invoke(slots, seq);
      return std::string("null");
    } else {
      return finish(invoke(slots, seq));
    }
  }

  std::string_view name_;
  template <std::size_t... K>
  void describe(std::vector<std::string>& names, std::index_sequence<K...>) const {
    (describe_one<K>(names), ...);
  }
  template <std::size_t K>
  void describe_one(std::vector<std::string>& names) const {
    using P = std::tuple_element_t<K, Args>;
    if constexpr (Param<P>::raw) {
      names.emplace_back("<raw body>");
    } else if constexpr (Param<P>::keyed) {
      std::string name(keys_[key_index<Args, K>()]);
      if constexpr (is_optional<typename Param<P>::D>::value) name += '?';
      names.push_back(std::move(name));
    }
  }

  F f_;
  std::array<std::string_view, kKeys> keys_;
};

}  // namespace detail

// The bodies bound so far, one slot per command of the table. Bind everything
// before the first call is dispatched; binding is not synchronised.
class Wiring {
 public:
  template <class F, class... Keys>
  void bind(std::string_view name, F body, Keys... keys) {
    using Fn = std::decay_t<F>;
    using Tr = detail::fn_traits<Fn>;
    using Args = typename Tr::args;
    static_assert(detail::keyed_count<Args>() == sizeof...(Keys),
                  "give exactly one key per named argument of the body, in order");
    std::size_t index = index_for_binding(name);
    auto bound = std::make_shared<detail::BoundBodyImpl<Fn, typename Tr::ret, Args>>(
        kCommands[index].name, Fn(std::move(body)),
        std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...});
    place(index, std::move(bound));
  }

  bool is_bound(std::string_view name) const;
  const std::shared_ptr<BoundBody>& body(std::size_t index) const { return bodies_[index]; }

 private:
  // Throws std::logic_error for a name not in the table or bound twice.
  std::size_t index_for_binding(std::string_view name) const;
  void place(std::size_t index, std::shared_ptr<BoundBody> body);

  std::array<std::shared_ptr<BoundBody>, kCommandCount> bodies_{};
};

}  // namespace kestrun::commands
