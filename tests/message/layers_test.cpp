// The layers link one way: a program over http, gif, fonts and message alone
// (tests/layers/message_only.cpp) answers with a message picture, byte for
// byte the failure exit's answer in the whole program.
#include <gtest/gtest.h>

#include <string>

#include "http/head.h"
#include "http/sink.h"
#include "message/message.h"
#include "support.h"

namespace {

TEST(Layers, LowestThreeAloneDrawTheFailureExitsPicture) {
    const std::string texts[] = {"No Permission To Use This Counter", "x", std::string(400, 'M')};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        kuv_test::process_result run = kuv_test::run_cgi({}, {text}, "", "", KUV_MESSAGE_ONLY_PATH);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(kuv_test::message_of(run.out), text);
        kuv_test::head.nph = false;
        kuv_test::outcome whole = kuv_test::capture([&] { kuv::error_out("%s", text.c_str()); });
        EXPECT_EQ(run.out, whole.output);
    }
}

} // namespace
