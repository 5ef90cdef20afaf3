// The account record: decoding never crashes, and whatever decodes encodes
// back to a record that decodes to the same state.
#include "Account.hpp"
#include "FuzzCheck.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = orvane::account::decode(bytes);
  if (!state) return 0;
  auto again = orvane::account::decode(orvane::account::encode(*state));
  ORVANE_FUZZ_CHECK(again.has_value() && *again == *state);
  return 0;
}
