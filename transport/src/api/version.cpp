#include <corvane/transport/version.h>

namespace corvane {
namespace transport {

// Compiled into the library, so this is the version of the build that is
// loaded, not of the headers the caller was compiled with.
const char* version() { return CVT_VERSION_STRING; }

}  // namespace transport
}  // namespace corvane
