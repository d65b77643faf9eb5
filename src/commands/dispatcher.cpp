/*
 * Routes a named call to its bound body and sends the outcome back through the call's resolver.
 * Wiring fills a table of bodies parallel to kCommands, and dispatch_command() uses one index for
 * both the mode and the body. Depending on the mode, the body runs on the calling thread, in a
 * posted handler or in a coroutine. Exceptions from bodies become rejections on all three routes.
 * Wiring has to finish before calls arrive, since dispatch reads the table without a lock.
 */
#include "src/commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "src/commands/modules.hpp"

namespace kestrun::commands {

std::string not_found_message(std::string_view name) {
  std::string s = "Command ";
  s.append(name).append(" not found");
  return s;
}

std::string not_built_message(std::string_view name) {
  std::string s = "o comando ";
  s.append(name).append(" ainda não está disponível nesta versão do aplicativo");
  return s;
}

void wire_all_commands(Wiring& w) {
  wire_log_commands(w);
  wire_remote_commands(w);
  wire_notify_commands(w);
  wire_voice_commands(w);
  wire_agent_commands(w);
  wire_sessions_commands(w);
  wire_workspace_commands(w);
  wire_documents_commands(w);
  wire_stats_commands(w);
  wire_terminal_commands(w);
  wire_setup_commands(w);
  wire_tools_commands(w);
}

namespace {

void answer(const kestrun::shell::Resolver& r, Outcome out) {
  if (out) {
    r.resolve_json_text(std::move(*out));
  } else {
    r.reject(out.error());
  }
}

// Call only inside a catch block, because std::current_exception() is null elsewhere. The
// description goes both to the panic reporter and into the rejection: for "x" the caller gets:
// task panicked with message "x".
Outcome panic_outcome(std::string_view command) {
  std::string message = runtime::detail::describe_exception(std::current_exception());
  runtime::report_panic(message, "command " + std::string(command));
  return fail("task panicked with message \"" + message + "\"");
}

// One asynchronous call: owns the call until it is answered. Parameters are
// copied into the coroutine frame, so nothing outlives its owner.
asio::awaitable<void> run_call_task(std::shared_ptr<BoundBody> body, Invocation inv, bool blocking,
                                    std::string_view name) {
  // Filled by the body or by the handler, so it holds a value when dereferenced below.
  std::optional<Outcome> out;
  try {
    out = co_await body->run_task(inv, blocking);
  } catch (...) {
    out = panic_outcome(name);
  }
  answer(inv.call.resolver, std::move(*out));
}

}  // namespace

bool Wiring::is_bound(std::string_view name) const {
  auto i = find_command(name);
  return i && bodies_[*i] != nullptr;
}

// A misspelt name or a second binding throws while wiring, before any call could meet it.
std::size_t Wiring::index_for_binding(std::string_view name) const {
  auto i = find_command(name);
  if (!i) throw std::logic_error("no command named " + std::string(name));
  if (bodies_[*i]) throw std::logic_error("command " + std::string(name) + " bound twice");
  return *i;
}

void Wiring::place(std::size_t index, std::shared_ptr<BoundBody> body) {
  Mode m = kCommands[index].mode;
  // Refusing this here lets dispatch_command() use run_here() for these two modes without asking
  // is_async().
  if (body->is_async() && (m == Mode::dispatcher || m == Mode::sync)) {
    throw std::logic_error("command " + std::string(kCommands[index].name) +
                           " answers on the delivering thread and cannot wait");
  }
  bodies_[index] = std::move(body);
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandContext> ctx) : ctx_(std::move(ctx)) {
  // context() dereferences ctx_, so a null one is replaced.
  if (!ctx_) ctx_ = make_context(nullptr, nullptr);
}

std::shared_ptr<Dispatcher> Dispatcher::with_all_commands(
    std::shared_ptr<const CommandContext> ctx) {
  auto d = std::make_shared<Dispatcher>(std::move(ctx));
  wire_all_commands(d->wiring_);
  return d;
}

bool Dispatcher::dispatch_command(kestrun::shell::Call& call) const {
  auto index = find_command(call.name);
  if (!index) return false;
  const CommandSpec& spec = kCommands[*index];
  const auto& body = wiring_.body(*index);
  // Moves the call out of the caller's hands, so this must stay after the unknown-name return,
  // which promises an untouched call. From here on the name is taken from the table entry.
  Invocation inv{ctx_, std::move(call)};
  if (!body) {
    inv.call.resolver.reject(not_built_message(spec.name));
    return true;
  }
  if (spec.mode == Mode::dispatcher || spec.mode == Mode::sync) {
    Outcome out;
    try {
      out = body->run_here(inv);
    } catch (...) {
      out = panic_outcome(spec.name);
    }
    answer(inv.call.resolver, std::move(out));
    return true;
  }
  if (spec.mode == Mode::task && !body->is_async()) {
    // A plain body on the task: one post, no coroutine to set up.
    asio::post(runtime::Runtime::get().executor(),
               [body, inv = std::move(inv), name = spec.name]() mutable {
                 Outcome out;
                 try {
                   out = body->run_here(inv);
                 } catch (...) {
                   out = panic_outcome(name);
                 }
                 answer(inv.call.resolver, std::move(out));
               });
    // True means taken, not finished: the posted handler may still be waiting to run.
    return true;
  }
  // Takes async bodies in task mode and bodies of either kind in blocking mode; the flag tells
  // run_task() which case it has.
  asio::co_spawn(runtime::Runtime::get().executor(),
                 run_call_task(body, std::move(inv), spec.mode == Mode::blocking, spec.name),
                 asio::detached);
  return true;
}

}  // namespace kestrun::commands
