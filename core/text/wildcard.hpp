// The one wildcard matcher: window labels, local-file names, link patterns.
#pragma once

#include <string_view>

namespace kestrun {

// Which characters of a pattern are wildcards. With '?' too, a '*' of the
// pattern first matches a '*' of the name as a plain character, as window
// labels and file names have always been matched; star_only never does.
enum class Wildcards { star_and_question, star_only };

// One name against a pattern where '*' matches any run of bytes and '?' one
// byte (no separators involved).
bool wildcard_match(std::string_view pattern, std::string_view name,
                    Wildcards wildcards = Wildcards::star_and_question);

}  // namespace kestrun
