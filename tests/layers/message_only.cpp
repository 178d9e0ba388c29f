// A program over the four lowest layers alone (http, gif, fonts, message): it
// draws a message picture to standard output, as the failure exit does.
// That it links at all shows that none of the four reaches up into a
// higher layer; the test that runs it reads the picture back.
#include "message/message.h"

int main(int argc, char **argv) {
    kuv::error_out("%s", argc > 1 ? argv[1] : "");
}
