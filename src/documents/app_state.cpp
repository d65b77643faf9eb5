/*
 * Both commands resolve the state file's path first, return a failure there as a command error,
 * and leave the reading and writing to the shared text-document helpers.
 */
#include "src/documents/app_state.hpp"

#include "core/files/dirs.hpp"
#include "src/documents/text_document.hpp"

namespace kestrun::documents::state {

CmdResult<void> app_state_save(const std::string& json) {
  auto file = app_state_file();
  if (!file) return fail(CommandError(file.error()));
  return documents::save_text_document(*file, json);
}

CmdResult<nlohmann::json> app_state_load() {
  auto file = app_state_file();
  if (!file) return fail(CommandError(file.error()));
  return documents::load_text_document(*file);
}

}  // namespace kestrun::documents::state
