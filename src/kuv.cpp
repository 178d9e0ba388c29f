// kuv: placeholder until the still pictures land.
#include "kuv.h"

namespace kuv {

gif_image image{};
gif_image numbers{};

void header_save() {}
void global_save() {}
int local_save() { return 0; }
void trailer_save() {}
void save_main() {}
void static_set(const digit_cell *, int, int) {}
void (*pause_hook)(int) = nullptr;
int request_main(int, char **) { return 0; }

} // namespace kuv

#ifndef KUV_NO_MAIN
int main(int argc, char **argv) { return kuv::request_main(argc, argv); }
#endif
