// The conditions of the script. What an IF line tests with each tag is the
// tag's row in the tag table (request/tags.h).
#include "index/condition.h"

#include <cstdlib>
#include <cstring>

#include "index/address_pattern.h"
#include "index/lines.h"
#include "message/message.h"
#include "pattern/regstr.h"
#include "request/env_filter.h"
#include "request/intake.h"
#include "request/numbers.h"
#include "request/settings.h"
#include "request/tags.h"

namespace kuv {

namespace {

// The value parsed as the tag's setting equals the current setting.
int setting_equal(const control &settings, const char *source, int tag_id, const char *value) {
    const tag_row &row = tag_of(tag_id);
    if (row.test != if_test::equal || !row.field)
        error_out("INTERNAL ERROR: condition: Invalid TAG ID %d", tag_id);
    control scratch{};
    set_control(scratch, source, tag_id, value);
    bool equal = scratch.*row.field == settings.*row.field;
    if (row.second) equal = equal && scratch.*row.second == settings.*row.second;
    return equal;
}

} // namespace

int is_option(int tag_id) {
    switch (tag_of(tag_id).test) {
    case if_test::equal:
    case if_test::text:
    case if_test::address:
    case if_test::location: return 1;
    default: return 0;
    }
}

int condition(const control &settings, const cgi_env &env, int tag_id, const char *variable, char *value) {
    value = unquote(value);
    const tag_row &row = tag_of(tag_id);
    switch (row.test) {
    case if_test::address: {
        int holds = address_pattern_holds(value, env.address, env.address6);
        if (holds < 0) error_out("%s: \"%s\" Is Invalid Address Pattern", env.index, value);
        return holds;
    }
    case if_test::text: return reg_strcmp(value, env.*row.text);
    case if_test::environment: {
        const char *text = variable ? environment_value(env.environment, variable) : nullptr;
        // A foreign file could otherwise guess a secret one test at a time.
        if (env.foreign_index && text && !is_request_variable(variable, strlen(variable))) text = nullptr;
        return text ? reg_strcmp(value, text) : 0;
    }
    case if_test::location: {
        control scratch{};
        set_control(scratch, env.index, tag_id, value);
        return settings.location ? reg_strcmp(scratch.location, settings.location) : 0;
    }
    case if_test::always: return 1;
    case if_test::never: return 0;
    default: return setting_equal(settings, env.index, tag_id, value);
    }
}

} // namespace kuv
