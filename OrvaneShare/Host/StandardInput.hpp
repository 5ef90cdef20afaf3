// Standard input as the one text "-" shares.
#pragma once

#include <string>
#include <variant>

namespace orvane::host {

// All of standard input (at most 16 MiB of valid UTF-8), or the reason it
// cannot be shared, one line for a message.
std::variant<std::string, std::string> readStandardInput();

}  // namespace orvane::host
