/*
 * These tests cover the credits screen and the sheet that opens from one of its cards. The screen
 * reads the notices from the bundle and builds a card per entry; clicking a card opens a detail
 * sheet, which turns the entry's body into labels and offers the licence link in its footer. The
 * text helpers are judged by what a QTextDocument renders from their Markdown, not by the exact
 * Markdown. Tests of the screen first create a temporary bundle and write its notices, since the
 * view takes its entries from there when it is built.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentDetailView.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentsView.h"
#include "TabPicture.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

using Detail = ThirdPartyAcknowledgmentDetailView;

// Titles, licences and texts here may hold characters beyond Latin-1, such as the em dash that
// separates a title from its licence.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// What a label shows of the Markdown it is given.
QString rendered(const QString& markdown) {
    QTextDocument document;
    document.setMarkdown(markdown);
    return document.toPlainText();
}

// The search runs over the rendered text and leaves the cursor at the end of the match, so the
// weight is that of the word's last letter. A word that is not found counts as not bold.
bool isBoldAt(const QString& markdown, const QString& word) {
    QTextDocument document;
    document.setMarkdown(markdown);
    const QTextCursor found = document.find(word);
    return !found.isNull() && found.charFormat().fontWeight() >= QFont::DemiBold;
}

void savePicture(QWidget& widget, const char* name) {
    saveTabPicture(widget, QString::fromLatin1(name));
}

// Writes the notices in the place where the view looks for them, replacing earlier ones. Call it
// before building a view.
void writeNotices(const TemporaryBundle& bundle, const QString& text) {
    QDir().mkpath(bundle.root() + "/Resources/Licenses");
    QFile file(bundle.root() + "/Resources/Licenses/THIRD_PARTY_NOTICES.md");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

} // namespace

TEST(ThirdPartyAcknowledgmentDetailView, LabelSplitTable) {
    // Forty-two characters is the longest label that is still set in bold; with forty-three the
    // line stays plain.
    const QString label42(42, QLatin1Char('L'));
    const QString label43(43, QLatin1Char('L'));
    struct Case {
        QString text;
        QString shown;     // the plain text a reader sees
        QString boldLabel; // empty: nothing bold
    };
    // The text before the first ": " becomes a bold label unless it contains "http", so that
    // addresses are not cut in two. Blank space around the value is dropped. Asterisks in a label
    // are shown as they are, while those in the value still mean emphasis: "*Not emphasis*: value
    // *yes*" reads "*Not emphasis*: value yes".
    const Case cases[] = {
        {u("Copyright: \t Google *LLC* \t"), u("Copyright: Google LLC"), u("Copyright")},
        {u("https://example.org: site"), u("https://example.org: site"), {}},
        {u("See http: here"), u("See http: here"), {}},
        {label42 + u(": value"), label42 + u(": value"), label42},
        {label43 + u(": value"), label43 + u(": value"), {}},
        {u("No colon with `code`"), u("No colon with code"), {}},
        {u("*Not emphasis*: value *yes*"), u("*Not emphasis*: value yes"), u("*Not emphasis*")},
        {u("Form: a [link](https://example.org)"), u("Form: a link"), u("Form")},
    };
    for (const Case& c : cases) {
        const QString markdown = Detail::labeledText(c.text);
        EXPECT_EQ(rendered(markdown), c.shown) << markdown.toStdString();
        // Where a label is expected, the rendered text has to be bold. Otherwise it is enough that
        // the Markdown does not open with a bold mark.
        if (!c.boldLabel.isEmpty())
            EXPECT_TRUE(isBoldAt(markdown, c.boldLabel)) << markdown.toStdString();
        else
            EXPECT_FALSE(markdown.startsWith(QStringLiteral("**"))) << markdown.toStdString();
    }
}

TEST(ThirdPartyAcknowledgmentDetailView, InlineMarkdownKeepsBlockSyntaxLiteral) {
    // Passed on unchanged, "### Heading text" would render as a heading without its hashes and "-
    // not a list" as a list item. The marks that start blocks must therefore survive as text,
    // while emphasis and code within the line still take effect. Marks without a partner stay
    // visible.
    const std::pair<const char*, const char*> cases[] = {
        {"### Heading text", "### Heading text"},
        {"> quoted", "> quoted"},
        {"- not a list", "- not a list"},
        {"1. one", "1. one"},
        {"---", "---"},
        {"-dash and *star*", "-dash and star"},
        {"**bold** and _it_ and `code`", "bold and it and code"},
        {"unbalanced *star and [bracket", "unbalanced *star and [bracket"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(rendered(Detail::inlineMarkdown(u(text))), u(shown)) << text;
}

// A link that no browser opens leaves the address in the footer to be copied; one that opens
// changes nothing.
TEST(ThirdPartyAcknowledgmentDetailView, ALinkNothingOpensShowsItsAddress) {
    const QUrl address(u("https://opensource.org/license/") + builtAtRunTime(u("mit")));
    const ThirdPartyAcknowledgment entry{u("llama.cpp"),          u("MIT"), u("Local runtime"), u("terminal"),
                                         u("Built from source."), address};
    const QString usual = u("Opens the license publisher's official page in your browser.");
    for (const bool opens : {true, false}) {
        // A new sheet for each outcome, so the footer starts with its usual text and the failed
        // attempt cannot be left over from the other round.
        Detail sheet(entry);
        QList<QUrl> asked;
        // Replaced before the click, so the test starts no browser. The return value tells the
        // sheet whether the page was opened, and the list shows that it was asked exactly once,
        // with the entry's own address.
        sheet.openLink = [&](const QUrl& url) {
            asked << url;
            return opens;
        };
        sheet.findChild<QPushButton*>(u("licenseLink"))->click();
        EXPECT_EQ(asked, QList<QUrl>{address});
        auto* detail = sheet.findChild<QLabel*>(u("licenseFooterDetail"));
        if (opens) {
            EXPECT_EQ(detail->text(), usual);
            continue;
        }
        EXPECT_EQ(detail->text(), u("No browser could open the page. Its address: ") + address.toString());
        // The address has to be selectable, or the reader could see it but not copy it.
        EXPECT_TRUE(detail->textInteractionFlags() & Qt::TextSelectableByMouse);
        sheet.show();
        savePicture(sheet, "credits-detail-no-browser");
    }
}

TEST(ThirdPartyAcknowledgmentDetailView, SheetShowsBlocksAndTheLinkOnlyWithAnAddress) {
    ThirdPartyAcknowledgment entry{
        u("llama.cpp"),
        u("MIT"),
        u("Local runtime for Smart correction"),
        u("terminal"),
        u("Built from source.\n\n- Program: `llama-server`\n- Copyright: the ggml authors"),
        QUrl(u("https://opensource.org/license/mit"))};
    Detail sheet(entry);
    EXPECT_EQ(sheet.size(), QSize(640, 520));
    EXPECT_EQ(sheet.findChild<QLabel*>(u("detailTitle"))->text(), "llama.cpp");
    EXPECT_EQ(sheet.findChild<QLabel*>(u("detailLicense"))->text(), "MIT");
    // The blank line ends the paragraph "Built from source.", and the two lines starting with "- "
    // give one bullet label each.
    EXPECT_EQ(sheet.findChildren<QLabel*>(u("paragraphText")).size(), 1);
    EXPECT_EQ(sheet.findChildren<QLabel*>(u("bulletText")).size(), 2);
    EXPECT_NE(sheet.findChild<QPushButton*>(u("licenseLink")), nullptr);
    EXPECT_EQ(sheet.findChild<QLabel*>(u("licenseFooterTitle"))->text(), "Official license text");
    EXPECT_EQ(sheet.findChild<QLabel*>(u("licenseFooterDetail"))->text(),
              "Opens the license publisher's official page in your browser.");
    sheet.show();
    savePicture(sheet, "credits-detail");

    // Without an address the footer promises no page, and no licence text it does not show.
    entry.licenseURL = QUrl();
    // The entry lost its address just above, and a second sheet is built from it; the first one is
    // not reused, since the footer is checked as it stands after construction.
    Detail withoutLink(entry);
    // The button is not created at all, which is a stronger demand than being hidden.
    EXPECT_EQ(withoutLink.findChild<QPushButton*>(u("licenseLink")), nullptr);
    EXPECT_EQ(withoutLink.findChild<QLabel*>(u("licenseFooterTitle"))->text(), "License notice");
    EXPECT_EQ(withoutLink.findChild<QLabel*>(u("licenseFooterDetail"))->text(),
              "No license text is included for this component; the notice above says where its terms are "
              "published.");
    withoutLink.show();
    savePicture(withoutLink, "credits-detail-without-link");
    withoutLink.findChild<QPushButton*>(u("detailDone"))->click();
    // The sheet was shown above, so being invisible now is the effect of the Done button.
    EXPECT_FALSE(withoutLink.isVisible());
}

TEST(ThirdPartyAcknowledgmentsView, CountAndVersionTexts) {
    // Zero takes the plural, and one is the single exception.
    EXPECT_EQ(ThirdPartyAcknowledgmentsView::countText(0), "0 components");
    EXPECT_EQ(ThirdPartyAcknowledgmentsView::countText(1), "1 component");
    EXPECT_EQ(ThirdPartyAcknowledgmentsView::countText(14), "14 components");
    // With no values at all, version and build each read "Unknown" and the edition falls back to
    // the development build.
    EXPECT_EQ(ThirdPartyAcknowledgmentsView::versionLine(HLVBuildIdentity(QVariantMap{})),
              "Version Unknown (Build Unknown) \u00b7 Development build");
    EXPECT_EQ(
        ThirdPartyAcknowledgmentsView::versionLine(HLVBuildIdentity(
            {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "120"}, {"HLVEdition", "lite"}})),
        "Version 1.2 (Build 120) \u00b7 Lite edition");
}

TEST(ThirdPartyAcknowledgmentsView, ScreenFromTheBundle) {
    // The view gets its version line and its notices through Bundle::main(), so this bundle has to
    // exist before the first view and outlive the last one.
    TemporaryBundle bundle({{"CFBundleDisplayName", "Halvane"},
                            {"CFBundleShortVersionString", "1.0"},
                            {"CFBundleVersion", "101"},
                            {"HLVEdition", "complete"}});
    {
        // No notices have been written yet, so the fallback text applies and yields no entries.
        // With true as its first argument the view sets no minimum size; the views below pass
        // false and get 660 by 520.
        ThirdPartyAcknowledgmentsView missing(true, Bundle::main(), false);
        EXPECT_TRUE(missing.acknowledgments().empty());
        EXPECT_EQ(missing.findChild<QLabel*>(u("creditsCount"))->text(), "0 components");
        EXPECT_EQ(missing.findChild<QLabel*>(u("buildVersion"))->text(),
                  "Version 1.0 (Build 101) \u00b7 Full edition");
        EXPECT_EQ(missing.minimumSize(), QSize(0, 0));
    }
    writeNotices(
        bundle, u("## libsodium \u2014 ISC\nUpdates.\n## ONNX Runtime \u2014 MIT\n- Copyright: Microsoft\n"));
    // The flag decides whether the entry for libsodium is listed, so the same file gives one
    // component without the updater and two with it.
    for (const bool updater : {false, true}) {
        ThirdPartyAcknowledgmentsView view(false, Bundle::main(), updater);
        EXPECT_EQ(view.minimumSize(), QSize(660, 520));
        EXPECT_EQ(view.acknowledgments().size(), updater ? 2u : 1u);
        EXPECT_EQ(view.findChild<QLabel*>(u("creditsCount"))->text(),
                  updater ? "2 components" : "1 component");
        EXPECT_EQ(view.findChild<QPushButton*>(u("creditCard.libsodium")) != nullptr, updater);
        // The requested height of 400 lies below the minimum of 520, and Qt raises it to the
        // minimum.
        view.resize(720, 400);
        view.show();
        // Cards are found by the title of their entry, spaces included.
        view.findChild<QPushButton*>(u("creditCard.ONNX Runtime"))->click();
        ASSERT_NE(view.detail(), nullptr);
        EXPECT_EQ(view.detail()->acknowledgment().title, "ONNX Runtime");
        view.detail()->findChild<QPushButton*>(u("detailDone"))->click();
        // Done clears the pointer at once, without a turn of the event loop, so code that kept the
        // old one must not use it after the click.
        EXPECT_EQ(view.detail(), nullptr);
    }
}

TEST(ThirdPartyAcknowledgmentsView, WritesAScreenshotOfTheShippedCredits) {
    // The shipped notices are copied from the source tree into this bundle, so the picture shows
    // the real credits with a fixed version line that does not depend on the build.
    TemporaryBundle bundle({{"CFBundleDisplayName", "Halvane"},
                            {"CFBundleShortVersionString", "0.9"},
                            {"CFBundleVersion", "90"},
                            {"HLVEdition", "lite"}});
    QFile shipped(QStringLiteral(HLV_SOURCE_DIR "/Resources/Licenses/THIRD_PARTY_NOTICES.md"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    writeNotices(bundle, QString::fromUtf8(shipped.readAll()));
    // Built after the notices are written, because the entries are read then. Without the updater
    // libsodium is missing from this picture.
    ThirdPartyAcknowledgmentsView view(true, Bundle::main(), false);
    view.resize(720, 900);
    view.show();
    // The closing note claims only what the application brings: the notices, not full licence texts.
    const QString note = view.findChild<QLabel*>(u("creditsClosingNote"))->text();
    EXPECT_FALSE(note.contains(u("Full license terms"))) << note.toStdString();
    EXPECT_TRUE(note.contains(u("/usr/share/doc"))) << note.toStdString();
    savePicture(view, "credits-tab");
    // A component whose terms have no official page: the footer promises no licence text.
    view.findChild<QPushButton*>(u("creditCard.Gemma 4 E2B (GGUF)"))->click();
    // The card's name repeats a heading of the shipped file, so renaming that component there
    // means changing the lookup above as well. The sheet has to be open before its footer can be
    // read.
    ASSERT_NE(view.detail(), nullptr);
    EXPECT_FALSE(
        view.detail()->findChild<QLabel*>(u("licenseFooterDetail"))->text().contains(u("shown above")));
    savePicture(*view.detail(), "credits-detail-gemma");
}
