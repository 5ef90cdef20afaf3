#include <OrvaneShareKit/Platform/Uuid.hpp>

#include <algorithm>
#include <cctype>

#include <uuid/uuid.h>

namespace orvane::uuid {

std::string randomString() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_upper(value, text);
  return std::string(text, 36);
}

std::string freshIdentifier() {
  std::string text = randomString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> parse(std::string_view text) {
  // uuid_parse accepts exactly 36 characters with the four hyphens; it reads a
  // terminated string, so the length is checked first.
  if (text.size() != 36) return std::nullopt;
  std::string terminated(text);
  uuid_t value;
  if (uuid_parse(terminated.c_str(), value) != 0) return std::nullopt;
  char canonical[37];
  uuid_unparse_upper(value, canonical);
  return std::string(canonical, 36);
}

}  // namespace orvane::uuid
