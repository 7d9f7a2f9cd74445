/*
 * Pins the stored names and the user-visible messages of the reasons that stop live insertion. One
 * table pairs each reason with its raw string and its default message; the first two tests walk it
 * to check conversion in both directions, wording and order. The remaining tests cover rejected
 * strings and the variable parts of a message: the paste keystroke and the window that the rest of
 * the text is for.
 */
#include "HLVPrototype/Dictation/Insertion/LiveInsertionBlock.h"

#include <gtest/gtest.h>

using namespace hlv;

namespace {

struct BlockCase {
    LiveInsertionBlock block;
    const char* raw;
    const char* message;
};

// Rows must stay in the order in which the enum declares its cases, because
// AllCasesInDeclaredOrder compares them by index. A new case needs a row here, or the size check
// there fails.
const BlockCase blockCases[] = {
    {LiveInsertionBlock::appChanged, "app_changed",
     "Insertion stopped: you switched applications. Remaining text copied \u2014 press Ctrl+V."},
    {LiveInsertionBlock::noTarget, "no_target",
     "Insertion stopped: the original application is unavailable. Remaining text copied \u2014 press "
     "Ctrl+V."},
    {LiveInsertionBlock::targetNotActive, "target_not_active",
     "Insertion stopped: the original application is not active. Remaining text copied \u2014 press "
     "Ctrl+V."},
    {LiveInsertionBlock::secureInput, "secure_input",
     "Insertion stopped: another program holds the keyboard. Remaining text copied \u2014 press Ctrl+V."},
    {LiveInsertionBlock::noPermission, "no_permission",
     "Insertion stopped: paste permission is unavailable. Remaining text copied \u2014 press Ctrl+V."},
    {LiveInsertionBlock::eventsUnavailable, "events_unavailable",
     "Insertion stopped: the paste event could not be created. Remaining text copied \u2014 press Ctrl+V."},
    {LiveInsertionBlock::pasteUnread, "paste_unread",
     "Insertion stopped. Remaining text copied \u2014 press Ctrl+V."},
    {LiveInsertionBlock::unknown, "unknown", "Insertion stopped. Remaining text copied \u2014 press Ctrl+V."},
};

} // namespace

TEST(LiveInsertionBlock, RawValuesAndMessagesAreExact) {
    for (const BlockCase& c : blockCases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.block), QString::fromUtf8(c.raw));
        // The way back matters as much as the way out: a raw string must lead to the same case it
        // came from.
        EXPECT_EQ(fromRawValue<LiveInsertionBlock>(QString::fromUtf8(c.raw)), c.block);
        // Compared as UTF-8 bytes: the dash is a single character.
        EXPECT_EQ(message(c.block).toUtf8(), QByteArray(c.message));
    }
}

TEST(LiveInsertionBlock, AllCasesInDeclaredOrder) {
    const auto& cases = allCases<LiveInsertionBlock>();
    // A fatal check, since the loop below indexes the table with positions from the other list and
    // could run past its end.
    ASSERT_EQ(cases.size(), std::size(blockCases));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i], blockCases[i].block);
}

TEST(LiveInsertionBlock, RejectsAnyOtherString) {
    // Matching is exact. The list tries an empty string, wrong case, the enumerator spelling
    // instead of the underscore form, and a stray space at either end; none of them may fall back
    // to the unknown case.
    for (const char* raw :
         {"", "none", "App_changed", "appChanged", "secure_input ", " unknown", "noPermission"})
        EXPECT_EQ(fromRawValue<LiveInsertionBlock>(QString::fromUtf8(raw)), std::nullopt) << raw;
}

TEST(LiveInsertionBlock, MessageTextIsUtf8WithSingleCharacters) {
    const QString text = message(LiveInsertionBlock::noPermission);
    // U+2014 takes three bytes in UTF-8. Text decoded with the wrong encoding would hold three
    // other characters instead, and this check would fail.
    EXPECT_TRUE(text.contains(QChar(0x2014)));
    EXPECT_TRUE(text.contains(QStringLiteral("Ctrl+V")));
    EXPECT_FALSE(text.contains(QStringLiteral("--")));
}

TEST(LiveInsertionBlock, MessageNamesTheKeystrokeThatPastesInTheTarget) {
    EXPECT_EQ(
        message(LiveInsertionBlock::appChanged, PasteKeystroke::controlShiftV),
        "Insertion stopped: you switched applications. Remaining text copied \u2014 press Ctrl+Shift+V.");
    // The reason and the keystroke vary independently: this reason adds no explanation after
    // "stopped", yet the key at the end still changes.
    EXPECT_EQ(message(LiveInsertionBlock::unknown, PasteKeystroke::shiftInsert),
              "Insertion stopped. Remaining text copied \u2014 press Shift+Insert.");
    // The window did not paste on the keystroke it got: no keystroke is named.
    EXPECT_EQ(message(LiveInsertionBlock::unknown, std::nullopt),
              "Insertion stopped. Remaining text copied \u2014 press that window\u2019s own paste key.");
}

// Told while another window is in front, the text names the window the rest is for; beside another
// window of the same program, it is the window that is not active, not the application.
TEST(LiveInsertionBlock, MessageNamesTheWindowTheRestIsFor) {
    // The flag in the window value is true for another window of the same program and turns
    // "application" into "window". An empty name leaves out the "for ..." part, which gives the
    // same text as passing no window.
    const struct {
        LiveInsertionBlock block;
        MessageWindow window;
        const char* told;
    } cases[] = {
        {LiveInsertionBlock::unknown,
         {QStringLiteral("Mousepad"), false},
         "Insertion stopped. Remaining text copied for Mousepad \u2014 press Ctrl+V."},
        {LiveInsertionBlock::unknown, {}, "Insertion stopped. Remaining text copied \u2014 press Ctrl+V."},
        {LiveInsertionBlock::targetNotActive,
         {QStringLiteral("Mousepad"), false},
         "Insertion stopped: the original application is not active. Remaining text copied for Mousepad "
         "\u2014 press Ctrl+V."},
        {LiveInsertionBlock::targetNotActive,
         {QStringLiteral("\u2026beta-service"), true},
         "Insertion stopped: the original window is not active. Remaining text copied for "
         "\u2026beta-service \u2014 press Ctrl+V."},
        {LiveInsertionBlock::appChanged,
         {QStringLiteral("XTerm"), false},
         "Insertion stopped: you switched applications. Remaining text copied for XTerm \u2014 press "
         "Ctrl+V."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        EXPECT_EQ(message(c.block, PasteKeystroke::controlV, c.window), QString::fromUtf8(c.told));
    }
}
