#include "request/version.h"

namespace kuv {

const char version[] = "kuv.cgi V0.83";

} // namespace kuv
