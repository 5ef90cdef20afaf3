// The orvane-inbox argument parser: any argument list (NUL-separated in the
// input) gives a command or a one-line usage error, never a crash.
#include "FuzzCheck.hpp"

#include "CommandLine.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> arguments = orvane::fuzz::arguments(bytes);
  auto result = orvane::cli::parse(arguments);
  if (const auto* error = std::get_if<orvane::cli::UsageError>(&result)) {
    ORVANE_FUZZ_CHECK(!error->message.empty());
    ORVANE_FUZZ_CHECK(error->message.find('\n') == std::string::npos);
  } else {
    const auto& invocation = std::get<orvane::cli::Invocation>(result);
    for (auto value : {invocation.global.limits.maxItems, invocation.global.limits.maxTextLength,
                       invocation.global.limits.maxURLLength, invocation.global.limits.maxFileBytes,
                       invocation.global.limits.maxTotalBytes, invocation.global.limits.maxManifestBytes}) {
      ORVANE_FUZZ_CHECK(value >= 0);
    }
  }
  return 0;
}
