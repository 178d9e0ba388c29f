// The three kinds of counter answer: a still picture, a GIF89a roll and a
// server-push stream.
#pragma once

#include <cstdint>

#include "http/head.h"
#include "picture/compose.h"

namespace kuv {

// Writes the answer of the composed canvas: the still picture when step is
// 0, else the roll as GIF89a frames (settings.animation not 0) or as a
// server-push stream.
void counter_answer(const control &settings, counter_canvas &canvas, const http_head &head,
                    const digit_cell cells[10], int count, int step);

// The picture half of a request: select_font, set_num, decompose,
// number_out, counter_answer with the answer's head; then the canvas's
// pixels are released. Where head.json is set, the count's JSON badge
// (http/json.h) instead: the number of set_num, "color" the Color tag's
// foreground as six hex digits or "blue"; no picture and no roll.
void picture_out(const control &settings, counter_canvas &canvas, const http_head &head);

// No answer grows past this many bytes: a page could otherwise make each of
// its visitors fetch hundreds of megabytes from the site.
constexpr uint64_t largest_answer = 4 * 1024 * 1024;
// An upper bound, never below the truth, of the size of the counter answer
// of the settings, from the font, Width, Unit, Progress and the scale; the
// largest value when the scaled picture's sides do not fit a GIF's 16 bits.
uint64_t answer_bound(const control &settings);
// Ends the request with "Picture Too Large" when answer_bound passes
// largest_answer. The driver calls it before the hit is counted: a refused
// request counts nothing.
void refuse_large_answer(const control &settings);

// Sleeps between the parts of a server-push stream; called only for a pause
// that is not 0, after the output has been flushed. Tests replace it to see
// where the pauses fall among the written bytes. A named seam (README.md,
// "Process-wide state").
extern void (*pause_hook)(int milliseconds);

} // namespace kuv
