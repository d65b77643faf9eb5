#include "shell/gtk/webkit_tuning.hpp"

#include <cstdlib>

#include "core/process/child_env.hpp"
#include "shell/bridge/painting.hpp"

namespace kestrun::shell {

namespace {

// The web process is asked to release what it can (caches, then a full
// collection) well before it grows large; it is never killed for its size.
constexpr guint kMemoryLimitMiB = 256;
constexpr double kConservativeThreshold = 0.4;
constexpr double kStrictThreshold = 0.6;
constexpr double kPollIntervalSeconds = 20;

WebKitMemoryPressureSettings* pressure_settings() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, kMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(s, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(s, kStrictThreshold);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, kPollIntervalSeconds);
  return s;
}

// Decided once, at the first call (made while the program has one thread).
Painting painting() {
  static const Painting chosen = choose_painting(probe_painting(machine_painting_probes()));
  return chosen;
}

}  // namespace

void prepare_web_process_environment() {
  // Without a GPU to paint with, the page's layers are painted on the
  // processor: painting through a software GL renderer keeps a large
  // resource cache in the web process's main memory and is slower than the
  // engine's own processor painting. With one, the engine paints as it
  // would by default.
  if (painting() == Painting::Processor) {
    kestrun::set_own_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  }
  // The page's script engine in its small-memory mode: its heap is collected
  // as it grows by about a quarter rather than doubling. Without it the web
  // process grew by more than its whole idle size over a few hundred streamed
  // turns, for no gain in the page benchmarks (docs/architecture.md has the
  // measurements). The optimizing compiler stays on: without it a terminal
  // took several times as long to take a burst of output. Values the user
  // set stay; the programs Kestrun starts never see these variables.
  kestrun::set_own_variable("JSC_forceMiniVMMode", "1");
}

void prepare_host_javascript() {
  // No script ever runs on this side: the engine only reads and makes the
  // values that travel between the program and its pages, so it needs no
  // compiler, whose start-up code and executable memory it would otherwise
  // set up. The web process keeps its own engine's settings.
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
}

WebKitWebContext* new_web_context() {
  // The network process's settings are global and must be set before it starts.
  static bool network_set = false;
  if (!network_set) {
    network_set = true;
    WebKitMemoryPressureSettings* network = pressure_settings();
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
  }
  WebKitMemoryPressureSettings* web = pressure_settings();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // One page from the program itself: no page or resource caches to keep
  // for later visits.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* new_webview_settings() {
  WebKitSettings* s = webkit_settings_new();
  // Without a GPU the page is painted straight into the window without a
  // compositor, whose GL context and layer backings on a software renderer
  // cost the web process more than all the rest of one local page.
  if (painting() == Painting::Processor) {
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_webgl(s, FALSE);
  // A single page that never navigates back: nothing to keep for history.
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  // Quirks are for other sites; media the page never plays.
  webkit_settings_set_enable_site_specific_quirks(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  return s;
}

}  // namespace kestrun::shell
