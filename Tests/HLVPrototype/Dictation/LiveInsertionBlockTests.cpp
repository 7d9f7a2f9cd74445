#include "HLVPrototype/Dictation/LiveInsertionBlock.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

TEST(LiveInsertionBlock, RawValuesAndMessages) {
    struct Case {
        LiveInsertionBlock block;
        const char* raw;
        const char* message;
    };
    const std::vector<Case> cases = {
        {LiveInsertionBlock::appChanged, "app_changed",
         "Insertion stopped: you switched applications. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::noTarget, "no_target",
         "Insertion stopped: the original application is unavailable. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::targetNotActive, "target_not_active",
         "Insertion stopped: the original application is not active. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::secureInput, "secure_input",
         "Insertion stopped: secure input is enabled. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::noPermission, "no_permission",
         "Insertion stopped: paste permission is unavailable. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::eventsUnavailable, "events_unavailable",
         "Insertion stopped: the paste event could not be created. Remaining text copied — press ⌘V."},
        {LiveInsertionBlock::unknown, "unknown", "Insertion stopped. Remaining text copied — press ⌘V."},
    };
    ASSERT_EQ(allCases<LiveInsertionBlock>().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allCases<LiveInsertionBlock>()[i], c.block);
        EXPECT_EQ(rawValue(c.block), QString::fromLatin1(c.raw));
        EXPECT_EQ(fromRawValue<LiveInsertionBlock>(QString::fromLatin1(c.raw)), c.block);
        EXPECT_EQ(message(c.block), QString::fromUtf8(c.message));
    }
    for (const char* bad : {"", "App_changed", "appChanged", "unknown ", "none"})
        EXPECT_EQ(fromRawValue<LiveInsertionBlock>(QString::fromLatin1(bad)), std::nullopt) << bad;
}

} // namespace
