/*
 * Decides whether an entry directly inside one folder is excluded by git's ignore rules, by
 * reading the rule files itself. DirRules::load walks from the folder up to the nearest repository
 * top, turns each rule file into a PatternList and keeps the lists in order of precedence, each
 * with the prefix that makes a name relative to that file's base. DirRules::ignored then asks the
 * lists in turn, and the first one with an opinion decides. Inside a list the highest pattern
 * number wins, so hash lookups handle plain names and suffixes, and the recursive glob matcher is
 * tried just on patterns that could still beat them.
 */
#include "src/workspace/ignore.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/line_reader.hpp"
#include "core/text/ascii.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::workspace::ignore {

namespace {

// ---- wildmatch ------------------------------------------------------------
// Return values of the matcher: abort codes let a failed "*" stop the outer
// loops early, exactly as git's matcher does.
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool is_glob_special(unsigned char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// ASCII character classes (git uses its own locale-free tables).
bool is_upper(unsigned c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(unsigned c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(unsigned c) {
  return is_upper(c) || is_lower(c);
}
bool is_space(unsigned c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Bytes from 0x80 up are outside this range and outside the other classes too, so no part of a
// multibyte UTF-8 character matches a named class such as [:alpha:].
bool is_print(unsigned c) {
  return c >= 0x20 && c < 0x7f;
}
bool is_xdigit(unsigned c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_punct(unsigned c) {
  return is_print(c) && !is_alpha(c) && !is_digit(c) && c != ' ';
}

// NUL-terminated views: the matcher walks both strings with one-past-end
// sentinels, so it works on copies that end in '\0'.
using uchar = unsigned char;

// Walks pattern and text in step and calls itself for what follows a "*". `pattern` keeps the
// start of this call's pattern, not of the whole one, so a "**" at the start of a call counts as
// following a '/'. PatternList::matches relies on this when it passes on the part after the
// literal head.
int match_wildcard(const uchar* p, const uchar* text, bool pathname) {
  const uchar* pattern = p;
  uchar p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    int matched, match_slash, negated;
    uchar t_ch, prev_ch;
    // The text has run out while the pattern still needs a character. Starting later in the text
    // would leave even less, so kAbortAll ends the enclosing star loops too. A "*" is let through
    // because it can match nothing.
    if ((t_ch = *text) == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // A literal match of the next character; a trailing '\' fails below.
        p_ch = *++p;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*':
        if (*++p == '*') {
          // Here p is on the second '*', so p - 2 is the character before the first one. It may
          // lie before the start of the pattern, which is why the test below compares the pointer
          // before reading through it.
          const uchar* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern || *prev_p == '/') &&
              (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may match no folder at all: try the rest right here.
            if (p[0] == '/' && match_wildcard(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = 1;
          } else {
            // A "**" that is not a whole path component, as in "a**b", acts like a single "*" and
            // stays within one component when `pathname` is set.
            match_slash = pathname ? 0 : 1;
          }
        } else {
          match_slash = pathname ? 0 : 1;
        }
        if (*p == '\0') {
          // A trailing "**" matches everything; a trailing "*" only when no
          // further '/' follows.
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) {
            return kNoMatch;
          }
          return kMatch;
        } else if (!match_slash && *p == '/') {
          // One "*" followed by '/' consumes the rest of this component.
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const uchar*>(slash);
          break;  // the loop's increment consumes the '/'
        }
        // Tries the rest of the pattern at each later text position until one fits. For "*.txt"
        // and "a.b.txt" the first '.' fails in the recursive call because 't' meets 'b'; the skip
        // then finds the second '.', and the call made there matches.
        while (true) {
          if (t_ch == '\0') break;
          // A literal after "*": skip ahead to its next occurrence.
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            // The skip ended at the end of the text, or at a '/' that this star may not cross,
            // without finding the literal, so no longer stretch for the star can help.
            if (t_ch != p_ch) return kNoMatch;
          }
          if ((matched = match_wildcard(p, text, pathname)) != kNoMatch) {
            // An abort from the inner call is passed straight up, since more positions for this
            // star cannot change it. The exception is kAbortToStarStar reaching a star that spans
            // folders: that one can still move past the '/' which stopped the inner star, so it
            // goes on.
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            // A single "*" has arrived at a '/' it may not consume. Outer single stars would be
            // stopped in the same way, so the code unwinds to the nearest one that may cross
            // folders.
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        negated = p_ch == '!' ? 1 : 0;
        if (negated) p_ch = *++p;
        prev_ch = 0;
        matched = 0;
        // The end test comes after the first pass, so a ']' right after '[' or '[!' is an ordinary
        // member of the set: "[]a]" matches ']' or 'a'. A set that is never closed runs into the
        // terminator and aborts.
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = 1;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            // A range needs a character before the '-' and one other than ']' after it; otherwise
            // the '-' stands for itself. In "[a-c-e]" the first '-' forms a to c and clears
            // prev_ch, so the second is literal: the set holds a, b, c, '-' and e, but not d.
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
            p_ch = 0;  // so that prev_ch becomes 0
          } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s;
            // Moves past "[:" and scans to the next ']'. For "[[:digit:]]" s is on 'd' and p stops
            // six characters later, so i is 5, the length of the name without its closing ':'.
            for (s = p += 2; (p_ch = *p) && p_ch != ']'; p++) {
            }
            if (!p_ch) return kAbortAll;
            long i = static_cast<long>(p - s) - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]": an ordinary '[' in the set.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = 1;
              // `continue` in a do-while still evaluates the condition, so prev_ch becomes '[' and
              // p moves on to the ':' that was first taken as the start of a class.
              continue;
            }
            std::string_view cls(reinterpret_cast<const char*>(s), static_cast<std::size_t>(i));
            bool hit;
            if (cls == "alnum") {
              hit = is_alpha(t_ch) || is_digit(t_ch);
            } else if (cls == "alpha") {
              hit = is_alpha(t_ch);
            } else if (cls == "blank") {
              hit = t_ch == ' ' || t_ch == '\t';
            } else if (cls == "cntrl") {
              hit = t_ch < 0x20 || t_ch == 0x7f;
            } else if (cls == "digit") {
              hit = is_digit(t_ch);
            } else if (cls == "graph") {
              hit = is_print(t_ch) && t_ch != ' ';
            } else if (cls == "lower") {
              hit = is_lower(t_ch);
            } else if (cls == "print") {
              hit = is_print(t_ch);
            } else if (cls == "punct") {
              hit = is_punct(t_ch);
            } else if (cls == "space") {
              hit = is_space(t_ch);
            } else if (cls == "upper") {
              hit = is_upper(t_ch);
            } else if (cls == "xdigit") {
              hit = is_xdigit(t_ch);
            } else {
              return kAbortAll;  // unknown class name
            }
            if (hit) matched = 1;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = 1;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        // The two flags are equal when a plain set missed or a negated one hit. The separate '/'
        // test keeps "[!a]" from matching a folder separator.
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
    }
  }
  // The pattern is used up, so this is a match just when the text is used up as well.
  return *text ? kNoMatch : kMatch;
}

// Leading part without glob characters.
std::size_t simple_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && !is_glob_special(static_cast<uchar>(s[n]))) ++n;
  return n;
}

bool has_wildcard(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_glob_special(uchar(c)); });
}

// Git drops trailing spaces unless the last one is escaped with '\'. Blanks
// alone, not tabs or other white space (trim_ascii_space): a tab at the end
// of a pattern is part of the name it matches, as git reads it.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t keep = s.size();
  std::optional<std::size_t> last_space;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      // Remembers where the current run of blanks began; any other character forgets it. In "foo\"
      // followed by two spaces the first space is skipped as escaped and the second starts a run
      // at index 5, so the result keeps the backslash and one space.
      if (!last_space) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return s;
      last_space.reset();
    } else {
      last_space.reset();
    }
  }
  if (last_space) keep = *last_space;
  return s.substr(0, keep);
}

// Gives the whole content of a regular file, or nullopt when it cannot be opened, is of another
// kind or fails to read, so callers treat all of these as no file. The type is checked on the open
// descriptor, which ties the check to the very file that is read. With `nofollow` a symbolic link
// as the last component makes the open fail.
std::optional<std::string> read_file(const fs::path& p, bool nofollow) {
  // O_NONBLOCK: a FIFO under an ignore file's name must not hold the listing.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(p.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  if (!read_to_end(fd.get(), out)) return std::nullopt;
  return out;
}

bool lexists(const std::string& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as present even when its target is
  // gone.
  return ::lstat(p.c_str(), &st) == 0;
}

// Resolves links first, so that going up by cutting components follows the real folder tree. If
// realpath fails, the path is made absolute by text alone. Either way load() needs a result
// without a trailing '/', except for "/" itself, because it compares and cuts these strings.
std::string absolute_text(const fs::path& dir) {
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    std::string out(real);
    ::free(real);
    return out;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  std::string out = ec ? dir.native() : abs.lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parent_of(const std::string& p) {
  std::size_t slash = p.rfind('/');
  // Yields "/" for "/a" and for text with no '/', so the upward walk in load() always reaches its
  // stopping point.
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// The git folder of a work tree: ".git" itself, or the folder a ".git" file
// names with "gitdir: ...".
fs::path resolve_git_dir(const std::string& root) {
  fs::path dot_git = fs::path(root) / ".git";
  struct stat st {};
  // An empty path means there is no usable git folder, as in a repository with just ".jj";
  // common_dir passes the empty path on and the callers skip the files that would live there.
  if (::stat(dot_git.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return dot_git;
  auto text = read_file(dot_git, false);
  if (!text || text->rfind("gitdir:", 0) != 0) return {};
  std::string target = text->substr(7);
  auto first = target.find_first_not_of(" \t");
  auto last = target.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  target = target.substr(first, last - first + 1);
  fs::path dir(target);
  if (dir.is_relative()) dir = fs::path(root) / dir;
  return dir;
}

// Shared files (info/exclude, config) of linked work trees live in the
// common folder.
fs::path common_dir(const fs::path& git_dir) {
  if (git_dir.empty()) return {};
  auto text = read_file(git_dir / "commondir", false);
  if (!text) return git_dir;
  std::string c = *text;
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
  fs::path dir(c);
  // A relative entry counts from the git folder itself: "../.." in ".git/worktrees/w" leads back
  // to ".git".
  return dir.is_relative() ? git_dir / dir : dir;
}

// core.excludesFile from one git configuration file (last one wins).
void read_excludes_setting(const fs::path& file, std::optional<std::string>& value) {
  // `value` is left alone when the file is absent or lacks the key. Calling this for several files
  // in turn therefore lets a later file override an earlier one.
  auto text = read_file(file, false);
  if (!text) return;
  bool in_core = false;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      // The whole text between the brackets is compared, so a header with a subsection, such as
      // [core "x"], does not count as core. A key may follow on the same line, hence the leftover
      // text is kept and parsed below.
      std::string section(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      auto sf = section.find_first_not_of(" \t");
      auto sl = section.find_last_not_of(" \t");
      section = sf == std::string::npos ? "" : section.substr(sf, sl - sf + 1);
      in_core = to_lower_ascii(section) == "core";
      if (close != std::string_view::npos) {
        line.remove_prefix(close + 1);
        auto more = line.find_first_not_of(" \t\r");
        if (more == std::string_view::npos) continue;
        line.remove_prefix(more);
      } else {
        continue;
      }
    }
    if (!in_core) continue;
    auto eq = line.find('=');
    std::string key(line.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r')) {
      key.pop_back();
    }
    if (to_lower_ascii(key) != "excludesfile" || eq == std::string_view::npos) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string v;
    bool quoted = false;
    // Counts the unquoted blanks at the end of v, which are cut after the loop because they may
    // turn out to be inner ones. For the raw value "~/my ignore" ; note, with its quotes, the
    // blank before ';' is appended and counted, the comment ends the scan, and the cut leaves ~/my
    // ignore.
    std::size_t trailing_ws = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\r') continue;
      if (!quoted && (c == '#' || c == ';')) break;
      if (c == '"') {
        quoted = !quoted;
        trailing_ws = 0;
        continue;
      }
      if (c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        v += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        trailing_ws = 0;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) {
        if (v.empty()) continue;
        ++trailing_ws;
      } else {
        trailing_ws = 0;
      }
      v += c;
    }
    v.resize(v.size() - trailing_ws);
    value = v;
  }
}

// The fewest '/' a path needs to match a pattern that contains one: each
// literal '/' needs one, except the '/' after a whole-component "**", which
// may stand for no folder at all. A "**" right after the literal head counts
// as whole, since the head is compared apart (see PatternList::matches).
std::size_t required_slashes(std::string_view text, std::size_t nowildcard) {
  // match() skips a pattern when the path has fewer '/' than this result. Too low a number just
  // costs a matcher call, while too high a one would lose a match, so 0 is the answer when in
  // doubt.
  if (text.find('\\') != std::string_view::npos) return 0;  // escapes: no shortcut
  std::size_t head = nowildcard;
  if (!text.empty() && text[0] == '/') {
    text.remove_prefix(1);
    head = head > 0 ? head - 1 : 0;
  }
  std::size_t slashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') {
      ++slashes;
    } else if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*' &&
               (i == 0 || text[i - 1] == '/' || i == head)) {
      std::size_t j = i;
      while (j < text.size() && text[j] == '*') ++j;
      if (j < text.size() && text[j] == '/') {
        i = j;  // this '/' may match nothing
      } else {
        i = j - 1;
      }
    }
  }
  return slashes;
}

// The global excludes file: core.excludesFile from the user's (and the
// repository's) git configuration, else $XDG_CONFIG_HOME/git/ignore, else
// ~/.config/git/ignore.
fs::path global_excludes_file(const fs::path& repo_root, const fs::path& git_dir) {
  fs::path home = home_dir();
  fs::path xdg = env_nonempty("XDG_CONFIG_HOME").value_or("");
  fs::path xdg_git =
      !xdg.empty() ? xdg / "git" : (home.empty() ? fs::path() : home / ".config/git");
  std::optional<std::string> setting;
  // Read from lowest to highest precedence: the XDG file, then ~/.gitconfig, then the repository's
  // own configuration, each overwriting the setting if it has one.
  if (!xdg_git.empty()) read_excludes_setting(xdg_git / "config", setting);
  if (!home.empty()) read_excludes_setting(home / ".gitconfig", setting);
  fs::path common = common_dir(git_dir);
  if (!common.empty()) read_excludes_setting(common / "config", setting);
  if (setting && !setting->empty()) {
    std::string v = *setting;
    if (v == "~" || v.rfind("~/", 0) == 0) {
      if (home.empty()) return {};
      return home / v.substr(v.size() > 1 ? 2 : 1);
    }
    fs::path p(v);
    return p.is_relative() ? repo_root / p : p;
  }
  if (xdg_git.empty()) return {};
  return xdg_git / "ignore";
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  std::string p(pattern), t(text);
  return match_wildcard(reinterpret_cast<const uchar*>(p.c_str()),
                        reinterpret_cast<const uchar*>(t.c_str()), pathname) == kMatch;
}

// ---- PatternList ------------------------------------------------------------

void PatternList::add_lines(std::string_view buffer) {
  if (buffer.substr(0, 3) == "\xEF\xBB\xBF") buffer.remove_prefix(3);
  for_each_line(buffer, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    if (line.back() == '\r') line.remove_suffix(1);
    // Git reads each line as a C string.
    line = line.substr(0, line.find('\0'));
    add_pattern(trim_trailing_spaces(line));
  });
  // The index is rebuilt from all patterns collected so far, so add_lines may be called again on
  // the same list; later lines get higher numbers and win.
  build_index();
}

void PatternList::add_pattern(std::string_view line) {
  Pattern p;
  if (!line.empty() && line[0] == '!') {
    p.negative = true;
    line.remove_prefix(1);
  }
  // Measured before the trailing '/' is removed, hence the clamp further down: "build/" gives 6
  // here, but the stored text "build" has 5 characters, and nowildcard must not exceed that.
  std::size_t full_simple = simple_length(line);
  if (!line.empty() && line.back() == '/') {
    p.must_be_dir = true;
    line.remove_suffix(1);
  }
  // Tested after the trailing '/' is gone, so "build/" still matches a folder of that name at any
  // depth, while "/build/" and "a/build/" are tied to a path.
  p.basename_only = line.find('/') == std::string_view::npos;
  p.nowildcard = std::min(full_simple, line.size());
  p.ends_with = !line.empty() && line[0] == '*' && !has_wildcard(line.substr(1));
  p.text = std::string(line);
  if (!p.basename_only) p.min_slashes = required_slashes(p.text, p.nowildcard);
  patterns_.push_back(std::move(p));
}

void PatternList::build_index() {
  literal_.clear();
  tails_.clear();
  generic_.clear();
  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    // Each pattern goes into exactly one of the three indexes. The first two are answered by hash
    // lookup without the glob matcher, so they may hold just patterns whose meaning is plain
    // equality or a plain suffix; an escaped character counts as special and sends its pattern to
    // generic_.
    if (p.basename_only && p.nowildcard == p.text.size()) {
      literal_[p.text].push_back(i);
    } else if (p.basename_only && p.ends_with) {
      // "*.o" is filed under length 2 with the key ".o", so match() cuts one suffix of the name
      // per distinct length. A lone "*" gets the empty tail of length 0, which fits every name.
      std::string tail = p.text.substr(1);
      auto it = std::find_if(tails_.begin(), tails_.end(),
                             [&](const auto& t) { return t.first == tail.size(); });
      if (it == tails_.end()) it = tails_.insert(tails_.end(), {tail.size(), Index{}});
      it->second[tail].push_back(i);
    } else {
      generic_.push_back(i);
    }
  }
}

bool PatternList::matches(const Pattern& p, const char* rel_path, const char* basename) const {
  const char* pat = p.text.c_str();
  if (p.basename_only) {
    return match_wildcard(reinterpret_cast<const uchar*>(pat),
                          reinterpret_cast<const uchar*>(basename), true) == kMatch;
  }
  // A pattern with a '/' matches the whole path from the rules' folder; a
  // leading '/' only anchors it there. The literal head is compared first
  // and the rest handed to the glob matcher, as git does (this decides
  // whether a "**" right after the head spans folders).
  std::size_t prefix = p.nowildcard;
  std::size_t pat_len = p.text.size();
  if (pat[0] == '/') {
    ++pat;
    --pat_len;
    prefix = prefix > 0 ? prefix - 1 : 0;
  }
  const char* name = rel_path;
  if (prefix > 0) {
    std::size_t name_len = std::strlen(name);
    if (prefix > name_len || std::memcmp(pat, name, prefix) != 0) return false;
    pat += prefix;
    name += prefix;
    if (pat_len == prefix && name_len == prefix) return true;
  }
  return match_wildcard(reinterpret_cast<const uchar*>(pat), reinterpret_cast<const uchar*>(name),
                        true) == kMatch;
}

std::optional<bool> PatternList::match(const std::string& rel_path, std::size_t basename_pos,
                                       bool is_dir) const {
  std::string_view basename = std::string_view(rel_path).substr(basename_pos);
  // Counting up to the last component is enough, since a name inside a folder has no '/' of its
  // own. basename_pos must not exceed the path's length.
  const auto slashes =
      static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.begin() + basename_pos, '/'));
  long best = -1;
  // Raises `best` to the highest number in a hash hit that may apply, leaving out folder-only
  // patterns when the entry is not a folder. With "*.log" then "!keep.log", the name "keep.log"
  // hits both, number 1 wins, and the verdict is false.
  auto consider = [&](const std::vector<std::uint32_t>& ids) {
    for (std::uint32_t id : ids) {
      if (static_cast<long>(id) > best && (is_dir || !patterns_[id].must_be_dir)) best = id;
    }
  };
  if (auto it = literal_.find(basename); it != literal_.end()) consider(it->second);
  for (const auto& [len, index] : tails_) {
    if (basename.size() < len) continue;
    if (auto it = index.find(basename.substr(basename.size() - len)); it != index.end()) {
      consider(it->second);
    }
  }
  for (auto it = generic_.rbegin(); it != generic_.rend(); ++it) {
    // The numbers fall from here on, so nothing further can beat the hash hit already found. For
    // the same reason the first match below ends the search.
    if (static_cast<long>(*it) <= best) break;
    const Pattern& p = patterns_[*it];
    if (p.must_be_dir && !is_dir) continue;
    if (p.min_slashes > slashes) continue;
    if (matches(p, rel_path.c_str(), rel_path.c_str() + basename_pos)) {
      best = *it;
      break;
    }
  }
  if (best < 0) return std::nullopt;
  return !patterns_[static_cast<std::size_t>(best)].negative;
}

// ---- DirRules ---------------------------------------------------------------

DirRules DirRules::load(const fs::path& dir) {
  DirRules rules;
  std::string abs = absolute_text(dir);
  // From the folder up to the repository's top: the per-folder files.
  std::vector<std::string> chain;  // the folder first, the repository's top last
  std::string cur = abs;
  std::string root;
  while (true) {
    chain.push_back(cur);
    std::string base = cur == "/" ? "/" : cur + "/";
    // The walk stops at the nearest marker, so a repository nested in another does not take rules
    // from the outer one.
    if (lexists(base + ".git") || lexists(base + ".jj")) {
      root = cur;
      break;
    }
    if (cur == "/") break;
    cur = parent_of(cur);
  }
  if (root.empty()) return rules;  // not in a repository: nothing is ignored
  rules.in_repo_ = true;

  // The part of the path between a rule file's base and the listed folder. For the folder /r/a/b
  // and the base /r it skips 3 characters and gives "a/b/"; for the folder's own rules it is
  // empty.
  auto prefix_from = [&](const std::string& folder) {
    if (folder == abs) return std::string();
    std::size_t skip = folder == "/" ? 1 : folder.size() + 1;
    return abs.substr(skip) + "/";
  };
  // The chain starts with the folder itself, so nearer .gitignore files come earlier in levels_
  // and override those above. info/exclude and the global file must be appended after them, in
  // that order, because ignored() stops at the first verdict.
  for (const auto& folder : chain) {
    Level level;
    level.prefix = prefix_from(folder);
    if (auto text = read_file(fs::path(folder) / ".gitignore", true)) {
      level.list.add_lines(*text);
    }
    if (!level.list.empty()) rules.levels_.push_back(std::move(level));
  }
  fs::path git_dir = resolve_git_dir(root);
  std::string root_prefix = prefix_from(root);
  if (fs::path common = common_dir(git_dir); !common.empty()) {
    Level level{root_prefix, {}};
    if (auto text = read_file(common / "info" / "exclude", false)) level.list.add_lines(*text);
    if (!level.list.empty()) rules.levels_.push_back(std::move(level));
  }
  if (fs::path global = global_excludes_file(root, git_dir); !global.empty()) {
    Level level{root_prefix, {}};
    if (auto text = read_file(global, false)) level.list.add_lines(*text);
    if (!level.list.empty()) rules.levels_.push_back(std::move(level));
  }
  return rules;
}

bool DirRules::ignored(std::string_view name, bool is_dir) const {
  if (!in_repo_) return false;
  std::string rel;
  for (const Level& level : levels_) {
    rel.assign(level.prefix);
    rel.append(name);
    // A re-include is a verdict as well: a "!" match in a nearer file returns false here and keeps
    // the files of lower precedence from excluding the name. The prefix length doubles as the
    // position where the last component starts.
    if (auto verdict = level.list.match(rel, level.prefix.size(), is_dir)) return *verdict;
  }
  return false;
}

}  // namespace kestrun::workspace::ignore
