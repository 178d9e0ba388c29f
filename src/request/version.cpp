#include "request/version.h"

namespace kuv {

// KUV_VERSION comes from the build (cmake/version.cmake).
const char version[] = "kuv.cgi V" KUV_VERSION;

} // namespace kuv
