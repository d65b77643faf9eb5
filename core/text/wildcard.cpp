/*
 * Matches in one pass that remembers only the latest '*': on a mismatch that star takes one more
 * byte and matching resumes just after it.
 */
#include "core/text/wildcard.hpp"

namespace kestrun {

bool wildcard_match(std::string_view pat, std::string_view name, Wildcards wildcards) {
  const bool question = wildcards == Wildcards::star_and_question;
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    bool same = p < pat.size() && (question ? pat[p] == '?' || pat[p] == name[n]
                                            : pat[p] != '*' && pat[p] == name[n]);
    if (same) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // For "*ab" against "aab", 'b' fails at n = 1, so n restarts from 1.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace kestrun
