// Git's ignore rules for the entries of one folder, without running git:
// the .gitignore files from the folder up to the repository's top, the
// repository's info/exclude and the user's global excludes file, with git's
// pattern semantics (negation, anchoring, trailing "/", "**", escapes).
//
// Each entry is judged by its own path only: a rule that excludes a parent
// folder as a whole does not mark what lies inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrun::workspace::ignore {

namespace fs = std::filesystem;

// Git's glob matcher. With `pathname`, '*', '?' and brackets never match '/'
// and "**" between slashes spans folders.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

// The patterns of one ignore file, matched against paths relative to the
// folder the file applies to.
class PatternList {
 public:
  // Adds the lines of one file (a leading UTF-8 byte-order mark, CRLF line
  // ends, comments and unescaped trailing spaces handled as git does).
  void add_lines(std::string_view buffer);
  bool empty() const { return patterns_.empty(); }

  // The verdict of the last pattern matching `rel_path`, whose last
  // component starts at `basename_pos`: true for an exclude, false for a "!"
  // re-include, nullopt when no pattern matches.
  std::optional<bool> match(const std::string& rel_path, std::size_t basename_pos,
                            bool is_dir) const;

 private:
  struct Pattern {
    std::string text;            // without "!" and without the trailing "/"
    std::size_t nowildcard = 0;  // length of the leading part without glob characters
    bool negative = false;
    bool must_be_dir = false;
    bool basename_only = false;   // no '/' in the pattern: matches the last component
    bool ends_with = false;       // "*literal": a plain suffix test
    std::size_t min_slashes = 0;  // a matching path has at least this many '/'
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;

  bool matches(const Pattern& p, const char* rel_path, const char* basename) const;
  void add_pattern(std::string_view line);
  void build_index();

  std::vector<Pattern> patterns_;
  // Large files are mostly plain names and "*.ext" lines: those are looked
  // up by hash, and only the rest is tried one by one.
  Index literal_;                                     // basename equals the text
  std::vector<std::pair<std::size_t, Index>> tails_;  // by tail length: basename ends with it
  std::vector<std::uint32_t> generic_;                // ascending
};

// The rules that apply to the entries directly inside one folder.
class DirRules {
 public:
  // Reads the rules on disk for `dir` (absolute or relative to the working
  // folder). Unreadable ignore files are passed over.
  static DirRules load(const fs::path& dir);

  // Whether `dir` lies in a repository (it or a parent holds ".git" or
  // ".jj"); outside one nothing is ignored.
  bool in_repository() const { return in_repo_; }

  // Whether the entry `name` (raw bytes) directly inside the folder is
  // excluded; `is_dir` is the entry's own type, links not followed.
  bool ignored(std::string_view name, bool is_dir) const;

 private:
  struct Level {
    std::string prefix;  // the folder's path relative to the rules' base, "" or ending in '/'
    PatternList list;
  };
  bool in_repo_ = false;
  std::vector<Level> levels_;  // highest precedence first
};

}  // namespace kestrun::workspace::ignore
