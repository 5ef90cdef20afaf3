// Prints the content types the extension takes as audio or video, one a
// line, as the shared-mime-info database of the build machine knows them.
// The file-manager entries offer "Share with Orvane" for exactly these.
#include "Host/MimeTypeSystem.hpp"

#include <cstdio>
#include <string>

int main() {
  for (const std::string& type : orvane::host::MimeTypeSystem::shared().mediaTypes()) {
    if (std::printf("%s\n", type.c_str()) < 0) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
