// What GIO's virtual file system says of locations given on the command line.
#pragma once

#include "ArgumentParser.hpp"

#include <string>

namespace orvane::host {

// Whether GIO's default virtual file system serves `scheme` as files.
bool gioServesScheme(const std::string& scheme);

// What GIO says of the location `uri`: its local file (such as a FUSE path);
// else the local file of its target (`standard::target-uri`, as the Trash
// gives), of the location's content type and under its display name; else
// its base name. Never follows a link.
Location gioLocation(const std::string& uri);

}  // namespace orvane::host
