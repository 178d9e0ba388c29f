// The request driver.
#include "driver/request.h"

#include <csignal>
#include <cstdlib>

#include "http/head.h"
#include "http/sink.h"
#include "index/count.h"
#include "index/index_file.h"
#include "index/lock.h"
#include "index/script.h"
#include "index/store.h"
#include "message/message.h"
#include "picture/answers.h"
#include "picture/compose.h"
#include "request/intake.h"
#include "request/query.h"
#include "request/settings.h"

namespace kuv {

void (*step_hook)(step next) = nullptr;

static void next_step(step next) {
    if (step_hook) step_hook(next);
}

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

int request_main(int argc, char **argv, request_resources &held, const request_source &source) {
    control &settings = held.settings;
    cgi_env &env = held.env;
    env = cgi_env{};
    env.memory = &held.memory;
    env.index_dir = source.index_dir ? source.index_dir : "../kuv_index";
    env.index = "kuv.idx";
    control_defaults(settings);
    // Before anything can end the request: its messages carry its head.
    http_head &head = held.head;
    head = http_head{};
    head.nph = nph_program(argc, argv);
    failure_head = &head;
    next_step(step::intake);
    get_environ(settings, env, argc, argv, source);
    // From here on every answer, a message's too, is written at the query's
    // scale; intake's own messages are drawn at 1, as none was known yet.
    head.scale = settings.scale;
    counter_store &store = held.store;
    visit_outcome &visit = held.visit;
    store.reader = &held.reader;
    open_index(env, store);
    next_step(step::script);
    get_config(store, held.script_line, settings, env);
    // From here on every answer but a report is JSON where the script asks
    // for it; the query may ask too, where the script allows.
    head.json = settings.json == json_yes;
    // Before the query is applied: a level set by the query must not lift it.
    if (settings.restriction > 1) error_out("No Permission To Use This Counter");
    next_step(step::query);
    get_param(settings, env, head);
    // A JSON answer is no picture: it is a line long whatever the settings.
    if (!head.json) refuse_large_answer(settings);
    next_step(step::count);
    update_count(store, settings, env, visit);
    if (visit.header[0] != '\0') head.extra_lines = visit.header;
    // Nothing below touches the index file, and no lock is held while we
    // draw.
    close_store(store);
    next_step(step::picture);
    picture_out(settings, held.canvas, head);
    return 0;
}

void end_request(request_resources &held) {
    if (held.store.fd >= 0) close_store(held.store);
    held.store.budget = lock_budget{};
    held.visit = visit_outcome{};
    held.head = http_head{};
    failure_head = &plain_head;
    answer.failed = false;
    free(held.canvas.image.pixels); // a request that ended while it drew
    held.canvas.image.pixels = nullptr;
    release_request_memory(held.memory);
}

} // namespace kuv
