// URL parsing and file URLs: no crash on any text, parsed text kept as
// given, and every absolute path survives a file URL round trip.
#include "FuzzCheck.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = orvane::Url::parse(text)) {
    ORVANE_FUZZ_CHECK(url->absoluteString() == text);
    (void)url->scheme();
    (void)url->isFileUrl();
    (void)url->path();
    (void)url->lastPathComponent();
    (void)url->pathExtension();
    (void)url->standardizedFileUrl();
  }
  if (text.find('\0') == std::string_view::npos) {
    std::string path = "/" + std::string(text);
    // Paths are kept byte for byte, except that runs of "/" and a trailing
    // "/" carry no meaning in a file URL's path.
    bool plain = path.find("//") == std::string::npos && (path.size() == 1 || path.back() != '/');
    orvane::Url file = orvane::Url::fileUrl(path);
    ORVANE_FUZZ_CHECK(file.isFileUrl());
    ORVANE_FUZZ_CHECK(orvane::Url::parse(file.absoluteString()).has_value());
    if (plain) ORVANE_FUZZ_CHECK(file.path() == path);
  }
  return 0;
}
