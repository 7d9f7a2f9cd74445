/*
 * These tests check how the third-party notices become the entries of the credits. The text comes
 * from the bundle or a fallback, is cut into sections at its "## " headings, and each heading
 * yields a title and a licence, from which summary, icon and link are derived by keywords. The
 * body of a section is later split into paragraphs and bullets. Most tests feed tables of short
 * texts to these static functions; the last one holds the notices file in the source tree to the
 * rules the credits rely on.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgments.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>

using namespace hlv;
using namespace hlv::test;

namespace {

using A = ThirdPartyAcknowledgments;
using Block = ThirdPartyNoticeBlock;
// These addresses are shared by several rows of the licence table; the others are written where
// they are used.
const QString mit = QStringLiteral("https://opensource.org/license/mit");
const QString apache = QStringLiteral("https://www.apache.org/licenses/LICENSE-2.0");
const QString ccBy = QStringLiteral("https://creativecommons.org/licenses/by/4.0/legalcode");

// The literals contain em dashes, which take several bytes each and would come out garbled if read
// as Latin-1.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Opening for writing empties the file, so each call replaces the notices. The file is closed on
// return, which puts the bytes on disk before a test reads them. A failed ASSERT leaves this
// helper but not the test that called it.
void writeNotices(const TemporaryBundle& bundle, const QByteArray& bytes) {
    QDir().mkpath(bundle.root() + "/Resources/Licenses");
    QFile file(bundle.root() + "/Resources/Licenses/THIRD_PARTY_NOTICES.md");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(ThirdPartyAcknowledgments, HeadingsTitlesAndLicences) {
    struct Case {
        const char* heading;
        const char* title;
        const char* license;
    };
    const Case cases[] = {
        {"Sparkle \u2014 MIT License", "Sparkle", "MIT License"},
        {"Sparkle Updater", "Sparkle Updater", "License details"},
        {"Thing \u2014 ", "Thing", "License details"},
        {"Dual \u2014 MIT \u2014 or Apache", "Dual", "MIT \u2014 or Apache"},
        {" Padded  \u2014 ISC ", " Padded ", "ISC "},
        {"Dash-only - MIT", "Dash-only - MIT", "License details"},
    };
    for (const Case& c : cases) {
        const auto entries = A::acknowledgments(u("## ") + u(c.heading) + u("\nbody"), true);
        ASSERT_EQ(entries.size(), 1u) << c.heading;
        EXPECT_EQ(entries[0].title, u(c.title));
        EXPECT_EQ(entries[0].license, u(c.license));
        EXPECT_EQ(entries[0].detailMarkdown, "body");
    }
}

TEST(ThirdPartyAcknowledgments, SectionsBodiesAndTheUpdaterFilter) {
    // Text before the first "## " belongs to no entry, and "### Sub" starts none but stays in the
    // body. Blank space is trimmed at both ends of a body and kept inside it, as after "Updates.".
    const QString text =
        u("# Notices\n\nIntro line\n## libsodium \u2014 ISC\n\n  Updates.  \n### Sub\n\n"
          "## libsodium Updater\n## Empty \u2014 ISC\n\n\n## parakeet lower \u2014 MIT\n- item\n");
    const auto all = A::acknowledgments(text, true);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (ThirdPartyAcknowledgment{u("libsodium"), u("ISC"),
                                                u("Signature checks for direct-download updates"),
                                                u("arrow.triangle.2.circlepath"), u("Updates.  \n### Sub"),
                                                QUrl(u("https://opensource.org/license/isc-license-txt"))}));
    EXPECT_EQ(all[1].title, "libsodium Updater");
    EXPECT_EQ(all[1].detailMarkdown, "");
    EXPECT_EQ(all[2].detailMarkdown, "");
    EXPECT_EQ(A::detailBlocks(all[2].detailMarkdown), std::vector<Block>{});
    // The lower-case "parakeet" does not match the keyword, so the general summary and icon apply.
    EXPECT_EQ(all[3].summary, "Local open-source component");
    EXPECT_EQ(all[3].icon, "cube");

    // The filter compares the whole title: "libsodium" goes while "libsodium Updater" stays, which
    // leaves three of the four entries.
    const auto withoutUpdater = A::acknowledgments(text, false);
    ASSERT_EQ(withoutUpdater.size(), 3u);
    EXPECT_EQ(withoutUpdater[0].title, "libsodium Updater");
    EXPECT_EQ(withoutUpdater[1].title, "Empty");

    // The fallback text has no section either, so a bundle without notices gives an empty list.
    for (const char* nothing :
         {"", "no sections here\n# Title", "   \n\t\n", ThirdPartyAcknowledgments::fallbackText})
        EXPECT_TRUE(A::acknowledgments(u(nothing), true).empty()) << nothing;
}

TEST(ThirdPartyAcknowledgments, SummaryAndIconByFirstKeyword) {
    // Keywords are case-sensitive and their order matters. "SAGE on ONNX" gets the SAGE texts and
    // "Parakeet TDT 0.6B v3 (ONNX export)" the speech ones, although both contain ONNX; checking
    // ONNX first would label both as the runtime.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Parakeet TDT", "Multilingual speech recognition model", "waveform"},
        {"Qwen3 GGUF", "Local punctuation and capitalization models", "text.bubble"},
        {"llama.cpp", "Local runtime for Smart correction", "terminal"},
        {"SAGE on ONNX", "Russian punctuation and capitalization model", "text.badge.checkmark"},
        {"ONNX Runtime", "Speech and SAGE runtime on the CPU", "cpu"},
        {"libsodium", "Signature checks for direct-download updates", "arrow.triangle.2.circlepath"},
        {"Parakeet TDT 0.6B v3 (ONNX export)", "Multilingual speech recognition model", "waveform"},
        {"parakeet", "Local open-source component", "cube"},
        {"Llama.CPP", "Local open-source component", "cube"},
        {"Qt 6", "Local open-source component", "cube"},
    };
    for (const auto& [title, summary, icon] : cases) {
        EXPECT_EQ(A::summary(u(title)), summary) << title;
        EXPECT_EQ(A::icon(u(title)), icon) << title;
    }
}

// Links only for the licence identifiers they show.
TEST(ThirdPartyAcknowledgments, LicenceLinks) {
    // An identifier has to stand by itself: "Submit" and "MITRE Public" contain the letters of MIT
    // and get no link, and neither does "MIT-0". Case is ignored. Versions count, so "Apache
    // License" without one has no link, and the SA, NC and ND variants of CC BY are not taken for
    // CC BY. Where two licences are named, as in "MIT or Apache-2.0", the Apache page is given. An
    // empty address means no link.
    const std::pair<const char*, QString> cases[] = {
        {"MIT", mit},
        {"MIT License", mit},
        {"mit license", mit},
        {"(MIT)", mit},
        {"Submit", {}},
        {"MITRE Public", {}},
        {"MIT-0", {}},
        {"Apache License 2.0", apache},
        {"Apache-2.0", apache},
        {"Apache License, Version 2.0", apache},
        {"Apache 1.1", {}},
        {"Apache License", {}},
        {"MIT or Apache-2.0", apache},
        {"CC BY 4.0", ccBy},
        {"CC-BY-4.0", ccBy},
        {"cc by 4.0", ccBy},
        {"Creative Commons Attribution 4.0 International", ccBy},
        {"CC BY-SA 4.0", {}},
        {"cc by-sa 4.0", {}},
        {"CC BY-NC 4.0", {}},
        {"CC BY-ND 4.0", {}},
        {"CC BY 3.0", {}},
        {"LGPL-3.0-only", u("https://www.gnu.org/licenses/lgpl-3.0.html")},
        {"LGPL-3.0-or-later", u("https://www.gnu.org/licenses/lgpl-3.0.html")},
        {"LGPL-2.1-or-later", u("https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html")},
        {"LGPL-2.0", {}},
        {"GPL-3.0-only", {}},
        {"Unicode License V3", u("https://www.unicode.org/license.txt")},
        {"Unicode License V2", {}},
        {"curl licence", u("https://curl.se/docs/copyright.html")},
        {"curl License", u("https://curl.se/docs/copyright.html")},
        {"BSD-2-Clause", u("https://opensource.org/license/bsd-2-clause")},
        {"BSD-3-Clause", u("https://opensource.org/license/bsd-3-clause")},
        {"BSD-4-Clause", {}},
        {"ISC", u("https://opensource.org/license/isc-license-txt")},
        {"MIT/X Consortium licence", u("https://www.x.org/releases/X11R7.7/doc/xorg-docs/License.html")},
        {"Gemma licence terms of its publisher", {}},
        {"licence of its publisher", {}},
        {"License details", {}},
        {"", {}},
    };
    for (const auto& [license, url] : cases)
        EXPECT_EQ(A::licenseURL(u(license)), QUrl(url)) << license;
}

TEST(ThirdPartyAcknowledgments, DetailBlocks) {
    using K = Block::Kind;
    // A blank line ends a block, and lines without one between them are joined by a space. A line
    // starts a bullet with "- ", also after a tab; "* ", "1. ", "-dash" and "### " stay ordinary
    // text. One space after the dash is removed, so "-  spaced" keeps its second. A line after a
    // bullet continues it, as "A" and "B" become "A B". A lone carriage return and U+2028 break
    // lines too.
    const std::pair<const char*, std::vector<Block>> cases[] = {
        {"Line one\nline two\n\n- A\n  B\n- C",
         {{K::paragraph, u("Line one line two")}, {K::bullet, u("A B")}, {K::bullet, u("C")}}},
        {"* star\n1. one\n-dash\n### Heading", {{K::paragraph, u("* star 1. one -dash ### Heading")}}},
        {"-  spaced", {{K::bullet, u(" spaced")}}},
        {"\t- tabbed \t\npara", {{K::bullet, u("tabbed para")}}},
        {"a\r\nb\r\n\r\n- c\r\nd", {{K::paragraph, u("a b")}, {K::bullet, u("c d")}}},
        {"a\rb\n\nc\u2028d", {{K::paragraph, u("a b")}, {K::paragraph, u("c d")}}},
        {"", {}},
        {"\n \n\t\n", {}},
    };
    for (const auto& [text, blocks] : cases)
        EXPECT_EQ(A::detailBlocks(u(text)), blocks) << text;
}

TEST(ThirdPartyAcknowledgments, CarriageReturnLineFeedIsOneBreak) {
    // If a carriage return and line feed counted as two breaks, a blank line would appear between
    // "first" and "second" and split the paragraph.
    const QString text = u("## One \u2014 MIT\r\nfirst\r\nsecond\r\n\r\n## Two\r\nx");
    const auto entries = A::acknowledgments(text, true);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].license, "MIT");
    EXPECT_EQ(entries[0].detailMarkdown, "first\nsecond");
    // In the opposite order the two characters are two breaks, hence the empty line between "b"
    // and "c".
    EXPECT_EQ(A::lines(u("a\r\nb\n\rc")), (QStringList{"a", "b", "", "c"}));
}

TEST(ThirdPartyAcknowledgments, NoticeTextFromTheBundleOrTheFallback) {
    // While this object lives, Bundle::main() reads from its folder, which is why files written
    // there show up in the calls below.
    TemporaryBundle bundle;
    EXPECT_EQ(A::noticeText(Bundle::main()), ThirdPartyAcknowledgments::fallbackText) << "no file";
    writeNotices(bundle, QByteArray("## A \xe2\x80\x94 MIT\nbody"));
    EXPECT_EQ(A::noticeText(Bundle::main()), u("## A \u2014 MIT\nbody"));
    // The em dash lacks its last byte, and 0xff never occurs in UTF-8. The whole text is given up
    // for the fallback instead of showing replacement characters.
    writeNotices(bundle, QByteArray("## A \xe2\x80 MIT\n\xff"));
    EXPECT_EQ(A::noticeText(Bundle::main()), ThirdPartyAcknowledgments::fallbackText) << "not UTF-8";
    writeNotices(bundle, QByteArray());
    // An empty file is valid UTF-8 and is returned as it is; the fallback stands in for a missing
    // or undecodable file.
    EXPECT_EQ(A::noticeText(Bundle::main()), "");
}

// The notices file the bundle ships parses into uniquely titled entries, one for each library the
// build links, and names no runtime it does not ship.
TEST(ThirdPartyAcknowledgments, ShippedNoticesFile) {
    QFile file(QStringLiteral(HLV_SOURCE_DIR "/Resources/Licenses/THIRD_PARTY_NOTICES.md"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const auto entries = A::acknowledgments(text, true);
    // An ASSERT, because the checks in the loops below would pass without looking at anything if
    // the list were empty.
    ASSERT_GE(entries.size(), 10u);
    QSet<QString> titles;
    for (const auto& entry : entries) {
        // The credits view names each card after its title, so two equal titles could not be told
        // apart there.
        EXPECT_FALSE(titles.contains(entry.title)) << entry.title.toStdString();
        titles.insert(entry.title);
        // This text is the default for a heading without a licence, so every "## " heading in the
        // file has to name one.
        EXPECT_NE(entry.license, "License details") << entry.title.toStdString();
        EXPECT_FALSE(entry.detailMarkdown.isEmpty()) << entry.title.toStdString();
    }
    for (const char* component :
         {"llama.cpp", "ONNX Runtime", "Qt 6", "QCoro", "OpenSSL", "ICU", "CLD2", "nlohmann/json", "libcurl",
          "libsecret", "libsodium", "X11 client libraries"})
        EXPECT_TRUE(titles.contains(u(component))) << component;
    // Every licence the file names that has an official page links to it.
    for (const auto& entry : entries)
        if (!entry.license.contains(u("publisher"))) {
            // Licences described as those of their publisher are left out, since they have no
            // official page to link to.
            EXPECT_FALSE(entry.licenseURL.isEmpty()) << entry.title.toStdString();
        }
    // One without such a page says where its terms are published.
    for (const auto& entry : entries)
        if (entry.licenseURL.isEmpty()) {
            EXPECT_TRUE(entry.detailMarkdown.contains(u("https://huggingface.co/")))
                << entry.title.toStdString();
        }
    // The search covers the raw text, so a mention inside a body fails as well as a title.
    for (const char* absent : {"FluidAudio", "Core ML", "Sparkle", "GoogleTest"})
        EXPECT_FALSE(text.contains(u(absent))) << absent;
    // The updater's library is credited only where the updater ships.
    const auto withoutUpdater = A::acknowledgments(text, false);
    // Exactly one entry may go. Adding on the left avoids subtracting from an unsigned size.
    EXPECT_EQ(withoutUpdater.size() + 1, entries.size());
    EXPECT_TRUE(std::none_of(withoutUpdater.begin(), withoutUpdater.end(),
                             [](const ThirdPartyAcknowledgment& e) { return e.title == u("libsodium"); }));
}
