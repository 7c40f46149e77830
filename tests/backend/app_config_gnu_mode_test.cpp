// This file is compiled in GNU mode (-std=gnu++20, see tests/CMakeLists.txt), where GCC and Clang
// predefine `linux` and `unix` as macros on Linux: a consumer built that way must still be able to
// include the configuration header and name every platform.
#if defined(__linux__) && !defined(linux)
#error "expected GNU mode, in which `linux` is a predefined macro"
#endif

#include "backend/app_config.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

TEST(AppConfigInGnuMode, EveryPlatformHasItsName)
{
    EXPECT_EQ(toString(AppPlatform::windows), QStringLiteral("windows"));
    EXPECT_EQ(toString(AppPlatform::linuxDesktop), QStringLiteral("linuxDesktop"));
    EXPECT_EQ(AppConfig{}.platform, AppPlatform::windows);
}

} // namespace
} // namespace tolvic
