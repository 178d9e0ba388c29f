// Installs the throwing failure exit once for the whole test program, before
// any test runs (support.h tells why).
#include <gtest/gtest.h>

#include "message/message.h"
#include "support.h"

namespace {

class throwing_exit_environment : public testing::Environment {
  public:
    void SetUp() override { kuv::error_exit = kuv_test::throwing_exit; }
};

[[maybe_unused]] testing::Environment *const installed =
    testing::AddGlobalTestEnvironment(new throwing_exit_environment);

} // namespace
