// The answers about models, thinking levels, commands, skills, MCP servers,
// settings, sign-in and speech: fixed catalogues and the few choices the
// stand-in keeps.
#include <algorithm>
#include <vector>

#include "agent.hpp"
#include "environment.hpp"
#include "output.hpp"
#include "stamps.hpp"
#include "statistics.hpp"

namespace standin {

namespace {

// Ordered from least to most, which clamp_level relies on when it steps down.
const std::vector<std::string> kAllLevels = {"off",  "minimal", "low", "medium",
                                             "high", "xhigh",   "max"};

// The levels a model reasons at: the second model, like smaller models,
// offers fewer.
std::vector<std::string> levels_of(const std::string& model) {
  if (model == "standin-2") return {"off", "low", "medium", "high"};
  return kAllLevels;
}

bool offers(const std::vector<std::string>& levels, const std::string& level) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// A level the new model lacks becomes the highest one it has below it.
std::string clamp_level(const std::string& level, const std::vector<std::string>& levels) {
  // An unknown level finds end() and steps back to "max" first; the loop tests for end() before it
  // reads *at. For "standin-2", "xhigh" becomes "high" and "minimal" becomes "off".
  auto at = std::find(kAllLevels.begin(), kAllLevels.end(), level);
  while (at != kAllLevels.begin() && (at == kAllLevels.end() || !offers(levels, *at))) --at;
  // The walk can stop at the first level without that one being offered; then the model's own
  // first level is used, so `levels` must not be empty.
  return offers(levels, *at) ? *at : levels.front();
}

}  // namespace

// Any id other than kModelId gets the second name, so callers check the id first, as set_model
// does.
json Agent::model_json(const std::string& id) const {
  return json{{"provider", kProvider},
              {"id", id},
              {"name", id == kModelId ? "Stand-in 1" : "Stand-in 2"},
              {"contextWindow", 200000},
              {"reasoning", true}};
}

Reply Agent::get_available_models(const std::string&, const json&) {
  return json{{"models", {model_json(kModelId), model_json("standin-2")}}};
}

// Everything is checked before the lock is taken, so a refused request changes nothing. Model,
// thinking level and their session entries then change under one lock, and the client hears of
// them after it is released, so a slow write to standard output doesn't hold up other users of
// mutex_.
Reply Agent::set_model(const std::string&, const json& request) {
  auto provider = string_field(request, "provider");
  if (!provider) return fail(provider.error());
  auto id = string_field(request, "modelId");
  if (!id) return fail(id.error());
  if (*provider != kProvider || (*id != kModelId && *id != "standin-2")) {
    return fail(RequestError{"unknown model " + *provider + "/" + *id, "not_found"});
  }
  std::string clamped;
  {
    std::lock_guard lock(mutex_);
    model_ = *id;
    session_.append({{"type", "model_change"}, {"model", *id}, {"provider", *provider}});
    // Going from "xhigh" to "standin-2" gives "high", with an entry and a frame of its own. Going
    // back to the first model keeps "high": the earlier level isn't remembered.
    clamped = clamp_level(thinking_, levels_of(model_));
    if (clamped == thinking_) {
      // Empty from here on means the level stayed, and the second frame below is left out.
      clamped.clear();
    } else {
      thinking_ = clamped;
      session_.append({{"type", "thinking_level_change"}, {"thinkingLevel", clamped}});
    }
  }
  output.frame(json{{"type", "model_changed"}, {"model", model_json(*id)}});
  if (!clamped.empty())
    output.frame(json{{"type", "thinking_level_changed"}, {"thinkingLevel", clamped}});
  return model_json(*id);
}

Reply Agent::get_available_thinking_levels(const std::string&, const json&) {
  // set_model writes model_ under the same lock.
  std::lock_guard lock(mutex_);
  return json{{"levels", levels_of(model_)}};
}

// Setting the level already in use is still recorded and announced.
Reply Agent::set_thinking_level(const std::string&, const json& request) {
  auto level = string_field(request, "level");
  if (!level) return fail(level.error());
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that also covers the change, so the model can't be switched between
    // the two by set_model.
    if (!offers(levels_of(model_), *level)) {
      return fail(
          RequestError{"thinking level " + *level + " is not offered by " + model_, "bad_request"});
    }
    thinking_ = *level;
    session_.append({{"type", "thinking_level_change"}, {"thinkingLevel", *level}});
  }
  output.frame(json{{"type", "thinking_level_changed"}, {"thinkingLevel", *level}});
  return json(nullptr);
}

// The names stand without the slash; slash() compares the typed text with it, as in "/retry".
Reply Agent::get_available_commands(const std::string&, const json&) {
  return json{{"commands",
               {{{"name", "forget-approvals"},
                 {"aliases", json::array()},
                 {"description", "Forget every remembered tool approval"},
                 {"source", "extension"}},
                {{"name", "retry"},
                 {"aliases", json::array()},
                 {"description", "Run the last prompt again"},
                 {"source", "extension"}},
                {{"name", "compact"},
                 {"aliases", json::array()},
                 {"description", "Compact the context"},
                 {"source", "builtin"}}}}};
}

Reply Agent::skills_list(const std::string&, const json&) {
  return json{
      {"skills", {{{"name", "revisar-pr"}, {"description", "Revisa as mudanças do ramo atual"}}}}};
}

// Agrees with mcp_server, which finds no server under any name.
Reply Agent::mcp_status(const std::string&, const json&) {
  return json{{"servers", json::array()}};
}

// mcp_reconnect and mcp_toggle: the stand-in has no MCP server.
Reply Agent::mcp_server(const std::string&, const json& request) {
  // A missing name is reported as such, before the answer that no server has it.
  auto name = string_field(request, "name");
  if (!name) return fail(name.error());
  return fail(RequestError{"no MCP server named " + *name, "not_found"});
}

Reply Agent::config_list(const std::string&, const json&) {
  // The settings are copied into the reply while the lock keeps config_change out.
  std::lock_guard lock(mutex_);
  return json{{"settings", settings_}};
}

// config_set or config_reset of a known setting.
Reply Agent::config_change(const std::string& type, const json& request) {
  auto key = string_field(request, "key");
  if (!key) return fail(key.error());
  std::lock_guard lock(mutex_);
  // Tested first because operator[] would add an unknown key as a new setting.
  if (!settings_.contains(*key)) {
    return fail(RequestError{"unknown setting " + *key, "not_found"});
  }
  // A reference into settings_, so the assignment below is what config_list later shows; the lock
  // must last as long as it is used.
  auto& s = settings_[*key];
  // A config_set without "value" stores null. Any other type takes the setting's own "default".
  // The value's type isn't compared with the old one.
  s["value"] = type == "config_set" ? (request.contains("value") ? request["value"] : json(nullptr))
                                    : s["default"];
  return json{{"value", s["value"]}};
}

Reply Agent::auth_catalog(const std::string&, const json&) {
  return json{{"providers", {{{"id", kProvider}, {"name", "Stand-in"}, {"status", "ready"}}}}};
}

Reply Agent::auth_check(const std::string&, const json&) {
  return json{{"providers", {{kProvider, {{"status", "ready"}}}}}, {"checkedAt", now_ms()}};
}

Reply Agent::speech_models(const std::string&, const json&) {
  return json{{"stt", json::array()},
              {"tts", json::array()},
              {"selected", {{"stt", nullptr}, {"tts", nullptr}}}};
}

// Folds the turns played since the last call into the statistics database.
Reply Agent::stats_sync(const std::string&, const json&) {
  // The result is either the count to report or the error's text, passed on with an empty code.
  auto folded = fold_sessions(config_dir() / "stats.db", agent_dir() / "sessions");
  if (!folded) return fail(RequestError{folded.error(), ""});
  return json{{"processed", *folded}};
}

// Sign-in flows, dictation, speech downloads and imports.
Reply Agent::not_simulated(const std::string& type, const json&) {
  // The request type is named in the text, so one handler can serve several kinds of request.
  return fail(RequestError{"not simulated by the stand-in agent: " + type, "unsupported"});
}

}  // namespace standin
