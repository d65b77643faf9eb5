/*
 * Installs one offered tool and records it in the registry. install_tool finds the manifest, takes
 * the tools lock and lets install_entry choose a route by the manifest's kind: a single program, a
 * downloaded graft with its model, a link to a graft already in the home folder, or a plugin. Each
 * route gives back an Entry, and the registry is rewritten only once the route has succeeded. The
 * downloaded graft also uses a WriteJournal, which must be told of a path before that path is
 * written, so that undo() can put the earlier state back.
 */
#include "src/tools/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <variant>

#include "core/files/digest.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/escape.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "src/setup/download.hpp"
#include "src/tools/archive.hpp"
#include "src/tools/extension.hpp"
#include "src/tools/marketplace.hpp"
#include "src/tools/plugins.hpp"
#include "src/tools/registry.hpp"
#include "src/tools/removal.hpp"

namespace kestrun::tools {

namespace {

// Works on the text of the paths alone, so links are not resolved. With /c/cfg as config_dir,
// /c/cfg/bin/rtk gives bin/rtk; /c/other gives ../other and is refused, and so is config_dir
// itself, which gives ".".
Result<std::string> relative_to_config(const fs::path& config_dir, const fs::path& path) {
  fs::path base = config_dir.lexically_normal();
  // Normalising keeps a trailing slash as an empty last component. parent_path() drops it, so
  // /c/cfg/ and /c/cfg give the same base; the root is left as it is.
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path())
    base = base.parent_path();
  const fs::path relative = path.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".")
    return fail(path_text(path) + " fora de " + path_text(config_dir));
  std::string text = relative.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// What a graft install attempt did to the disk, so that a failed attempt gives
// back what was there before it: files it created are removed, files it
// overwrote get their earlier bytes and mode (or link) back. A reinstall that
// fails therefore leaves a working earlier install as it was.
class WriteJournal {
 public:
  // Call before `path` is written; keeps what is there now. Fails only when
  // an existing file cannot be read (it would not be given back).
  Result<void> before_write(const fs::path& path) {
    // Only the first call for a path counts. By a second call the disk already holds this
    // attempt's bytes, and keeping those would make undo() restore the wrong content.
    if (known(path)) return Ok{};
    Earlier earlier;
    earlier.path = path;
    struct stat status {};
    // lstat looks at the link itself, so a symbolic link is kept as a link and not as the bytes it
    // leads to.
    if (::lstat(path.c_str(), &status) != 0) {
      // Only "no such file" counts as absent. After any other error the earlier state is unknown,
      // so the write is refused.
      if (errno != ENOENT)
        return fail("falha ao ler " + path_text(path) + ": " + os_error_text(errno));
      earlier.existed = false;
    } else if (S_ISLNK(status.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(path, ec);
      if (ec) return fail("falha ao ler " + path_text(path) + ": " + os_error_text(ec));
      earlier.link = std::move(target);
    } else if (S_ISREG(status.st_mode)) {
      auto bytes = read_whole_file(path);
      if (!bytes)
        return fail("falha ao ler " + path_text(path) + ": " + read_error_text(bytes.error()));
      earlier.bytes = std::move(*bytes);
      // Keeps the permission, set-ID and sticky bits and drops the file type bits, which are no
      // part of what chmod sets.
      earlier.mode = status.st_mode & 07777;
    } else {
      earlier.restorable = false;  // a folder or a device: nothing we could write there
    }
    entries_.push_back(std::move(earlier));
    return Ok{};
  }

  // Call before a file that is kept when it exists (the model): only a file
  // this attempt creates is removed again.
  void before_create(const fs::path& path) {
    // Whatever already stands at the path, even a dangling link, stays out of the journal, so
    // undo() does not touch it and its bytes are not read into memory.
    struct stat status {};
    if (known(path) || ::lstat(path.c_str(), &status) == 0) return;
    Earlier created;
    created.path = path;
    created.existed = false;
    entries_.push_back(std::move(created));
  }

  // Goes from the newest entry to the oldest and ignores failures, so one path that cannot be
  // restored does not keep the others from being tried. Paths that were absent before are
  // collected and removed together at the end.
  void undo() const {
    std::vector<fs::path> created;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->existed) {
        created.push_back(it->path);
      } else if (it->link) {
        ::unlink(it->path.c_str());
        // create_symlink fails when the name is taken, which is why whatever stands there is
        // unlinked first.
        std::error_code ec;
        fs::create_symlink(*it->link, it->path, ec);
      } else if (it->restorable) {
        // The earlier mode is set only once the earlier bytes are back, so it is not put on
        // content left by the failed attempt.
        if (publish_file(it->path, it->bytes, false)) ::chmod(it->path.c_str(), it->mode);
      }
    }
    remove_files(created);
  }

 private:
  // One path as it stood before the attempt. With `existed` false, undo() removes the path;
  // otherwise a set `link` is recreated, and without one `bytes` and `mode` bring back a regular
  // file. With `restorable` false the path is left alone.
  struct Earlier {
    fs::path path;
    bool existed = true;
    bool restorable = true;
    std::optional<fs::path> link;
    std::string bytes;
    mode_t mode = 0644;
  };

  // Paths are compared component by component without resolving links, so callers must spell the
  // same file the same way each time.
  bool known(const fs::path& path) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Earlier& e) { return e.path == path; });
  }

  // In the order the paths were first announced; undo() reads it backwards.
  std::vector<Earlier> entries_;
};

// Passes the pinned size and digest to the download and holds the whole archive in memory. Of a
// download error only the message is kept.
Result<std::string> fetch_archive(const ToolManifest& manifest, const ReleaseAsset& asset) {
  auto bytes = kestrun::setup::download_asset(manifest.name, asset.url, asset.size, asset.sha256);
  if (!bytes) return fail(std::move(bytes).error().message);
  return std::move(*bytes);
}

std::string no_extension(const ToolManifest& manifest) {
  return manifest.name + ": manifesto sem extensão";
}

// For tools made of files: the last two members stay empty. Callers come here after writing, so
// the time is that of the finished files.
Entry entry_of(const ToolManifest& manifest, std::string version, std::vector<TrackedFile> files) {
  return Entry{manifest.id, std::move(version), now_rfc3339(), std::move(files), {}, {}};
}

// The program is published before the extension that carries its path. Both records are made last
// by reading the files back, so the digests describe what is on disk and a file that cannot be
// read fails the install.
Result<Entry> install_binary(const fs::path& config_dir, const fs::path& agent_dir,
                             const ToolManifest& manifest, const ReleaseAsset& asset) {
  auto archive = fetch_archive(manifest, asset);
  if (!archive) return fail(std::move(archive).error());
  auto bytes = unpack_single_program(*archive, asset);
  if (!bytes) return fail(std::move(bytes).error());
  const fs::path program = config_dir / "bin" / asset.file;
  if (auto published = publish_file(program, *bytes, true); !published)
    return fail(std::move(published).error());
  if (!manifest.extension) return fail(no_extension(manifest));
  auto extension = write_extension(agent_dir, *manifest.extension, program);
  if (!extension) return fail(std::move(extension).error());
  auto program_record = tracked_file_of(config_dir, program);
  if (!program_record) return fail(std::move(program_record).error());
  auto extension_record = tracked_file_of(config_dir, *extension);
  if (!extension_record) return fail(std::move(extension_record).error());
  return entry_of(manifest, manifest.version, {*program_record, *extension_record});
}

// A graft the machine already has: only the extension, pointing at it.
Result<Entry> link_machine_graft(const fs::path& config_dir, const fs::path& agent_dir,
                                 const std::optional<fs::path>& home,
                                 const ToolManifest& manifest) {
  auto copy = user_graft_binary(home);
  if (!copy) return fail("graft não encontrado em ~/.graft/bin");
  if (!manifest.extension) return fail(no_extension(manifest));
  auto extension = write_extension(agent_dir, *manifest.extension, *copy);
  if (!extension) return fail(std::move(extension).error());
  // When no version can be had, the entry carries an empty one and the install still goes on.
  std::string version = graft_version(*copy).value_or("");
  // Only the extension is tracked. The program is the user's own copy, so the entry must not list
  // it among the files to remove.
  auto record = tracked_file_of(config_dir, *extension);
  if (!record) return fail(std::move(record).error());
  return entry_of(manifest, std::move(version), {*record});
}

std::string foreign_skill(std::string_view skill, const fs::path& existing) {
  return "já existe uma skill \"" + std::string(skill) + "\" que não é a do graft (" +
         path_text(existing) + "); renomeie ou remova antes de instalar";
}

// Skills already in the agent's folder must be graft's own, byte for byte.
Result<void> check_skills(const fs::path& agent_dir, const InstallFiles& files) {
  for (const auto& [install_path, bytes] : files) {
    if (!install_path.starts_with("skills/")) continue;
    // For skills/notes/SKILL.md this is notes/SKILL.md, and the error names just the part before
    // the slash, notes.
    const std::string rest = install_path.substr(std::string_view("skills/").size());
    const fs::path existing = agent_dir / "skills" / rest;
    std::error_code ec;
    if (!fs::exists(existing, ec)) continue;
    // A file that cannot be read counts as foreign, because it cannot be shown to be graft's own.
    auto current = read_whole_file(existing);
    if (!current || *current != bytes)
      return fail(foreign_skill(rest.substr(0, rest.find('/')), existing));
  }
  return Ok{};
}

// Gives a small YAML text. JSON escaping fits because a double-quoted YAML string accepts JSON's
// escapes, and the path is made absolute so that it does not depend on the working directory of
// whoever reads it.
Result<std::string> graft_config_text(const fs::path& model) {
  std::string path = fs::absolute(model).native();
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!utf8_valid(path)) return fail("caminho do modelo não é UTF-8");
  std::string text = "embedding:\n  model_path: \"";
  append_json_escaped(text, path);
  text += "\"\n";
  return text;
}

// Writes the archive files, the model, the configuration and the extension;
// gives the tracked files. On failure the journal holds what to give back.
Result<std::vector<TrackedFile>> write_graft(const fs::path& config_dir, const fs::path& agent_dir,
                                             const ToolManifest& manifest,
                                             const BinaryWithModelKind& kind,
                                             const InstallFiles& files, WriteJournal& journal) {
  std::vector<TrackedFile> tracked;
  for (const auto& [install_path, bytes] : files) {
    const bool skill = install_path.starts_with("skills/");
    // Skills go to the agent's folder, the rest to the graft folder: skills/notes/SKILL.md lands
    // under agent_dir/skills/notes, and bin/graft under config_dir/graft/bin.
    const fs::path target = skill ? agent_dir / install_path : config_dir / "graft" / install_path;
    // Worked out before the write, so a target outside config_dir is refused while it is still
    // untouched. For skills this means that agent_dir must lie inside config_dir.
    auto relative = relative_to_config(config_dir, target);
    if (!relative) return fail(std::move(relative).error());
    if (auto kept = journal.before_write(target); !kept) return fail(std::move(kept).error());
    if (auto published = publish_file(target, bytes, !skill); !published)
      return fail(std::move(published).error());
    // Two members with the same install path: the later one is what is on
    // disk, and the only record of it (else removal would find a mismatch).
    TrackedFile record{*relative, sha256_hex(std::string_view(bytes))};
    auto same = std::find_if(tracked.begin(), tracked.end(),
                             [&](const TrackedFile& t) { return t.path == record.path; });
    if (same != tracked.end())
      *same = std::move(record);
    else
      tracked.push_back(std::move(record));
  }

  const fs::path model = config_dir / "graft" / "models" / kind.model.file;
  // Announced before the download, so that a model this attempt creates goes away again when a
  // later step fails.
  journal.before_create(model);
  if (auto got = setup::download_verified(kind.model.url, setup::is_model_host, model,
                                          kind.model.size, kind.model.sha256, "o modelo");
      !got)
    return fail(std::move(got).error());
  auto model_relative = relative_to_config(config_dir, model);
  if (!model_relative) return fail(std::move(model_relative).error());
  // Records the pinned digest, the same one download_verified was given, without reading the large
  // file again.
  tracked.push_back({*model_relative, kind.model.sha256});

  // Left alone when present: the user may have tuned it. Never tracked.
  const fs::path config = config_dir / "graft" / "config.yaml";
  if (std::error_code ec; !fs::exists(config, ec)) {
    auto text = graft_config_text(model);
    if (!text) return fail(std::move(text).error());
    // Journaled although not tracked: a failed attempt takes its new configuration away, while
    // after a success the entry does not list the file.
    if (auto kept = journal.before_write(config); !kept) return fail(std::move(kept).error());
    if (auto published = publish_file(config, *text, false); !published)
      return fail(std::move(published).error());
  }

  if (!manifest.extension) return fail(no_extension(manifest));
  // This must be the same path that write_extension builds; if the two drift apart, undo() no
  // longer restores the extension that was overwritten.
  if (auto kept = journal.before_write(agent_dir / "extensions" / manifest.extension->file); !kept)
    return fail(std::move(kept).error());
  auto extension = write_extension(agent_dir, *manifest.extension,
                                   config_dir / "graft" / "bin" / kind.linux.file);
  if (!extension) return fail(std::move(extension).error());
  auto record = tracked_file_of(config_dir, *extension);
  if (!record) return fail(std::move(record).error());
  tracked.push_back(*record);
  return tracked;
}

// The checks on the package and on existing skills come before the journal, when no file has been
// written yet. From then on a failure in write_graft goes through undo().
Result<Entry> install_graft(const fs::path& config_dir, const fs::path& agent_dir,
                            const ToolManifest& manifest, const BinaryWithModelKind& kind) {
  auto archive = fetch_archive(manifest, kind.linux);
  if (!archive) return fail(std::move(archive).error());
  auto files = unpack_graft_archive(*archive, kind.linux);
  if (!files) return fail(std::move(files).error());
  // The unpacked files are strings of their own, so the archive's memory can be given back before
  // the model download starts.
  archive->clear();
  archive->shrink_to_fit();
  const std::string program = "bin/" + kind.linux.file;
  // write_graft points the extension at this very program, so an archive holding only skills, for
  // instance, is refused here.
  if (std::none_of(files->begin(), files->end(),
                   [&](const auto& file) { return file.first == program; }))
    return fail(manifest.name + ": " + kind.linux.file + " não está no pacote");
  if (auto checked = check_skills(agent_dir, *files); !checked)
    return fail(std::move(checked).error());

  WriteJournal journal;
  auto tracked = write_graft(config_dir, agent_dir, manifest, kind, *files, journal);
  if (!tracked) {
    journal.undo();
    return fail(std::move(tracked).error());
  }
  return entry_of(manifest, manifest.version, std::move(*tracked));
}

Result<Entry> install_plugin_tool(const fs::path& config_dir, const ToolManifest& manifest,
                                  const PluginKind& plugin) {
  // An installed plugin is only adopted into an entry. An incomplete one is installed with force,
  // and any other state leads to an ordinary install.
  const PluginState state = plugin_state(config_dir, plugin.spec);
  if (state == PluginState::Installed) return adopt_plugin_entry(config_dir, manifest);
  return install_plugin(config_dir, manifest, state == PluginState::Incomplete);
}

Result<Entry> install_entry(const fs::path& config_dir, const fs::path& agent_dir,
                            const std::optional<fs::path>& home, const ToolManifest& manifest) {
  if (const auto* binary = std::get_if<BinaryKind>(&manifest.kind))
    return install_binary(config_dir, agent_dir, manifest, binary->linux);
  if (const auto* graft = std::get_if<BinaryWithModelKind>(&manifest.kind)) {
    // A copy the machine already has wins, even over the application's own.
    if (user_graft_binary(home)) return link_machine_graft(config_dir, agent_dir, home, manifest);
    return install_graft(config_dir, agent_dir, manifest, *graft);
  }
  // PluginKind is the only alternative left here. A new kind added to ToolKind needs its own
  // branch above, since std::get throws on any other type.
  return install_plugin_tool(config_dir, manifest, std::get<PluginKind>(manifest.kind));
}

}  // namespace

// The file is read before its path is checked, so for a missing file outside config_dir the read
// error is the one reported.
Result<TrackedFile> tracked_file_of(const fs::path& config_dir, const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return fail("falha ao ler " + path_text(path) + ": " + read_error_text(bytes.error()));
  auto relative = relative_to_config(config_dir, path);
  if (!relative) return fail(std::move(relative).error());
  return TrackedFile{std::move(*relative), sha256_hex(std::string_view(*bytes))};
}

// lstat does not follow links, so a link to a folder is removed as a link and the folder behind it
// stays.
void remove_files(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) ::unlink(path.c_str());
  }
}

Result<ToolStatus> install_tool(const fs::path& config_dir, const fs::path& agent_dir,
                                const std::optional<fs::path>& home, const std::string& id) {
  auto manifest = find_tool(id);
  if (!manifest) return fail(std::move(manifest).error());
  // Held from before the download until the status is built, so no other holder of this lock can
  // change the registry between the read and the write below. An unknown id fails without waiting
  // for it.
  std::lock_guard guard(tools_lock());

  auto entry = install_entry(config_dir, agent_dir, home, *manifest);
  if (!entry) return fail(std::move(entry).error());

  const fs::path registry_path = config_dir / kRegistryFile;
  Registry registry = read_registry(registry_path);
  // Dropping the earlier entry first keeps one entry per id after a reinstall; the new one goes to
  // the end of the list.
  std::erase_if(registry.tools, [&](const Entry& e) { return e.id == manifest->id; });
  registry.tools.push_back(std::move(*entry));
  if (auto written = write_registry(registry_path, registry); !written)
    return fail(std::move(written).error());
  // Reached only when the registry has been written, so a failed install leaves no restart
  // pending.
  add_restart_pending(manifest->id);

  // Read again from disk, so the status rests on what was really stored.
  const Registry after = read_registry(registry_path);
  return tool_status(config_dir, home, *manifest, after.tools);
}

CmdResult<nlohmann::ordered_json> tools_install(const std::string& id) {
  auto status = install_tool(config_dir(), agent_dir(), known_home(), id);
  if (!status) return fail(CommandError(std::move(status).error()));
  return status->to_json();
}

}  // namespace kestrun::tools
