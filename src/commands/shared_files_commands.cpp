/*
 * Binds the shared file commands to their functions: the list, usage and clear calls take no named
 * argument, whereas remove, path and reveal each take an id.
 */
#include "src/commands/modules.hpp"
#include "src/shared_files.hpp"

namespace kestrun_lib::commands {

void wire_shared_files_commands(Wiring& w) {
  w.bind("shared_files_list", &shared_files::shared_files_list);
  w.bind("shared_files_usage", &shared_files::shared_files_usage);
  w.bind("shared_files_clear", &shared_files::shared_files_clear);
  w.bind("shared_file_remove", &shared_files::shared_file_remove, "id");
  w.bind("shared_file_path", &shared_files::shared_file_path, "id");
  w.bind("shared_file_reveal", &shared_files::shared_file_reveal, "id");
}

}  // namespace kestrun_lib::commands
