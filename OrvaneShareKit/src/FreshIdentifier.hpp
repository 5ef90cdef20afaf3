// The kit's fresh names: request identifiers, staged files' folders,
// account epochs, temporary and removal names.
#pragma once

#include <string>

namespace orvane::uuid {

// A fresh random UUID's text lower-cased (uuid::randomString()). The
// kernel's refusal to give random bytes becomes
// SafeFolder::Failure::system(errno, target), the machine's fault, as every
// other failure of the kit's own folders.
std::string freshIdentifier();

}  // namespace orvane::uuid
