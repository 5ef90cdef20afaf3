// Random UUIDs.
#pragma once

#include <OrvaneShareKit/Export.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::uuid {

// The canonical text of a fresh random (RFC 4122 version 4) UUID: 36
// characters, upper-case hexadecimal, hyphens at 8, 13, 18 and 23; 122 bits
// from the kernel's random source. Throws SafeFolder::Failure (system, at the
// target: the machine's fault) when the kernel gives no random bytes.
ORVANE_KIT_API std::string randomString();

// A fresh identifier as the kit names things: randomString() lower-cased.
// Throws as randomString() does.
ORVANE_KIT_API std::string freshIdentifier();

// The canonical upper-case text of `text` when it is a canonical UUID text in
// either case (36 characters with the four hyphens); absent otherwise.
ORVANE_KIT_API std::optional<std::string> parse(std::string_view text);

}  // namespace orvane::uuid
