// The syntax of locations on the command line: a URI's scheme, and an IRI
// made a URI.
#pragma once

#include <string>
#include <string_view>

namespace orvane::host {

// The scheme the text begins with (RFC 3986: a letter, then letters, digits,
// "+", "-" or ".", then ":"), lower-cased; empty when it has none.
std::string schemeOf(std::string_view text);

// An IRI made a URI: every byte a URI may not hold literally (space,
// controls, non-ASCII, "<>\"\\^`{|}", a "%" that starts no escape, a second
// "#") percent-encoded; escapes and the URI's own syntax kept.
std::string uriOf(std::string_view iri);

}  // namespace orvane::host
