/*
 * Supplies the user-cancelled error as a fixed pair of domain and code.
 */
#include "ExtensionContext.hpp"

namespace orvane {

ExtensionError ExtensionError::userCancelled() {
  return {"NSCocoaErrorDomain", 3072};
}

}  // namespace orvane
