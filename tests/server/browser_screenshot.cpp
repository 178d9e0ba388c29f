// kuv_screenshot: a screenshot of a page as headless Chromium shows it after
// a wait, for the pictures of the docs (tools/demo.sh --screenshots).
//
//   kuv_screenshot URL OUT.png WIDTH HEIGHT WAIT_MS
//
// HEIGHT 0 takes the whole page, however long it is: the viewport is made
// as tall as the page before the wait, as a new viewport shows every GIF
// animation from its first image again. It prints the picture's size.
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
    const int width = atoi(argv[3]);
    int height = atoi(argv[4]);
    try {
        kuv_browser::browser chromium;
        // A whole page is laid out first in a viewport of a common height.
        chromium.open(argv[1], width, height > 0 ? height : 800);
        if (height <= 0) {
            // A taller viewport may lay the page out anew (a sticky column,
            // say): measure again until the height holds.
            for (int round = 0; round < 3; ++round) {
                int page = chromium.page_height();
                if (page == height) break;
                height = page;
                chromium.resize(width, height);
            }
        }
        // The page's rolls run in real time: give them time to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[5])));
        std::ofstream(argv[2], std::ios::binary) << chromium.screenshot_png();
    } catch (const std::runtime_error &failure) {
        fprintf(stderr, "kuv_screenshot: %s\n", failure.what());
        return 1;
    }
    printf("%s: %d x %d\n", argv[2], width, height);
    return 0;
}
