#include "HLVPlatform/Logging/Log.h"

#include <gtest/gtest.h>

#include <string>

using namespace hlv;

// Categories live for the whole process, so each case names one no other test uses.
TEST(Log, CategoriesAreNamedAfterTheSubsystemSetAtStart) {
    struct Case {
        const char* subsystem;
        const char* category;
        const char* expected;
    };
    const Case cases[] = {
        {"app.halvane.mac.lite", "log-test-lite", "app.halvane.mac.lite.log-test-lite"},
        {"", "log-test-fallback", "app.halvane.mac.log-test-fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subsystem);
        Log::setSubsystem(QString::fromLatin1(c.subsystem));
        EXPECT_EQ(std::string(Log::category(c.category).categoryName()), c.expected);
    }
    // A category made earlier keeps its name.
    Log::setSubsystem(QStringLiteral("app.halvane.mac.development"));
    EXPECT_EQ(std::string(Log::category("log-test-lite").categoryName()),
              "app.halvane.mac.lite.log-test-lite");
    Log::setSubsystem(QString());
}
