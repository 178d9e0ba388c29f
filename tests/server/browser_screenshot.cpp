// kuv_screenshot: a screenshot of a page as headless Chromium shows it after
// a wait, for the pictures of the docs (tools/demo.sh --screenshots).
//
//   kuv_screenshot URL OUT.png WIDTH HEIGHT WAIT_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "browser_harness.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: kuv_screenshot URL OUT.png WIDTH HEIGHT WAIT_MS\n");
        return 2;
    }
    try {
        kuv_browser::browser chromium;
        chromium.open(argv[1], atoi(argv[3]), atoi(argv[4]));
        // The page's rolls run in real time: give them time to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[5])));
        std::ofstream(argv[2], std::ios::binary) << chromium.screenshot_png();
    } catch (const std::runtime_error &failure) {
        fprintf(stderr, "kuv_screenshot: %s\n", failure.what());
        return 1;
    }
    return 0;
}
