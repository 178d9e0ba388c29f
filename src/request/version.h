// The program's name and version, the head of the help listing.
#pragma once

namespace kuv {

extern const char version[]; // "kuv.cgi V0.83"

} // namespace kuv
