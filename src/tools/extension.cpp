/*
 * Renders a tool's extension text with the program's path in place of the marker, then publishes
 * it in the agent's extensions folder. write_extension renders first, so a path that cannot be
 * encoded fails before anything is written.
 */
#include "src/tools/extension.hpp"

#include "core/json/escape.hpp"
#include "core/text/utf8.hpp"
#include "src/tools/registry.hpp"

namespace kestrun::tools {

Result<std::string> extension_text(const ToolExtension& extension, const fs::path& program) {
  const std::string& path = program.native();
  if (!utf8_valid(path)) return fail("caminho da ferramenta não é UTF-8");
  std::string quoted = "\"";
  append_json_escaped(quoted, path);
  quoted += '"';
  // The quotes are part of the match because `quoted` brings its own pair: with marker M, `x =
  // "M"` becomes `x = "/a/b"`.
  const std::string placeholder = "\"" + extension.marker + "\"";

  std::string out;
  out.reserve(extension.text.size() + quoted.size());
  std::size_t from = 0;
  for (std::size_t at; (at = extension.text.find(placeholder, from)) != std::string::npos;) {
    out.append(extension.text, from, at - from);
    out += quoted;
    // Continues behind the placeholder in the source text, so a path that contains the marker is
    // not expanded again.
    from = at + placeholder.size();
  }
  out.append(extension.text, from);
  return out;
}

Result<fs::path> write_extension(const fs::path& agent_dir, const ToolExtension& extension,
                                 const fs::path& program) {
  auto text = extension_text(extension, program);
  if (!text) return fail(std::move(text).error());
  const fs::path target = agent_dir / "extensions" / extension.file;
  if (auto published = publish_file(target, *text, false); !published)
    return fail(std::move(published).error());
  return target;
}

}  // namespace kestrun::tools
