/*
 * Checks UTF-8 validation, cutting a text to a byte limit, flattening it to one line, and making
 * and recognising UUID strings. The cases are mostly borders: malformed sequences, limits that
 * fall inside a character, and one stray character around an otherwise good UUID.
 */
#include "HLVPlatform/Util/Utf8.h"
#include "HLVPlatform/Util/Uuid.h"

#include <gtest/gtest.h>

using namespace hlv;

TEST(Utf8, Validity) {
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},     {"\xC3\xA9", true},      {"\xE2\x80\xA6", true},      {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE2\x80", false},
        {"\x80", false},
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(Utf8::isValid(bytes), valid) << bytes;
}

TEST(Utf8, TruncateNeverSplitsACodePoint) {
    // The literal is split because a "b" straight after \xA6 would be read as another hex digit.
    const std::string text = "a\xE2\x80\xA6"
                             "b"; // a…b
    EXPECT_EQ(Utf8::truncate(text, 1), "a");
    EXPECT_EQ(Utf8::truncate(text, 2), "a");
    // The limit counts bytes. The middle character takes bytes 2 to 4, so limits 2 and 3 would cut
    // it and fall back to "a", while 4 just fits it.
    EXPECT_EQ(Utf8::truncate(text, 3), "a");
    EXPECT_EQ(Utf8::truncate(text, 4), "a\xE2\x80\xA6");
    EXPECT_EQ(Utf8::truncate(text, 10), text);
}

TEST(Utf8, SingleLine) {
    EXPECT_EQ(Utf8::singleLine(QStringLiteral("a\nb\rc\td")), QStringLiteral("a b c d"));
}

TEST(Uuid, UpperCaseFreshValues) {
    const QString a = makeUuidString();
    EXPECT_TRUE(isUuidString(a));
    EXPECT_EQ(a, a.toUpper());
    EXPECT_NE(a, makeUuidString());
    EXPECT_FALSE(isUuidString(QStringLiteral("{") + a + QStringLiteral("}")));
    // The whole text is the identifier: nothing may follow it, not even a line break.
    for (const char* tail : {"\n", "\r", " ", "0"})
        EXPECT_FALSE(isUuidString(a + QLatin1String(tail))) << tail;
    EXPECT_FALSE(isUuidString(QLatin1String("\n") + a));
}
