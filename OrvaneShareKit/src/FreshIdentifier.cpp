// The kit's fresh names, above the platform's UUIDs: the one place where the
// platform's error for missing random bytes becomes the kit's failure.
#include "FreshIdentifier.hpp"

#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <OrvaneShareKit/SafeFolder.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace orvane::uuid {

std::string freshIdentifier() {
  std::string text;
  try {
    text = randomString();
  } catch (const std::system_error& error) {
    // No name for a new entry of a kit folder: the machine's fault.
    throw SafeFolder::Failure::system(error.code().value(), SafeFolder::Failure::Origin::target);
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace orvane::uuid
