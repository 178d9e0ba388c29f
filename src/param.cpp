// param: placeholder until the request parameters land.
#include "param.h"

#include <cstdlib>
#include <cstring>

#include "charfont.h"

namespace kuv {

control gcontrol;
cgi_env env;
const char *const qname = "Query String";
const tag_entry tag_table[36] = {};

int tag_search(const char *) { return TAG_NONE; }
void help_out() { error_out("%s", "help"); }

void control_defaults() {
    gcontrol = control{};
    gcontrol.animation = 1;
    gcontrol.width = 5;
    gcontrol.number = -1;
    gcontrol.increment = 1;
    gcontrol.initial = 1;
    gcontrol.transparent = -1;
    gcontrol.foreground = -1;
    gcontrol.background = -1;
    gcontrol.location = nullptr;
}

void get_environ(int, char **) {}
void decode_qstr(char *) {}

char *new_str(const char *text) {
    if (!text) text = "";
    size_t length = strlen(text);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) error_out("new_str: Cannot Allocate Memory");
    memcpy(copy, text, length + 1);
    return copy;
}

void set_control(control &, const char *, int, const char *) {}
int next_color(const char *&) { return -1; }
int yes_or_no(const char *) { return 0; }
int xtoi(int ch) { return ch; }
void get_param() {}
void debug_out(const char *word) { error_out("%s", word); }

} // namespace kuv
