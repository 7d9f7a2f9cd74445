/*
 * Turns the bundled notices text into credit entries and their detail text into display blocks.
 * Data flows from noticeText to acknowledgments, which cuts the text at its second-level headings,
 * and each entry's detailMarkdown can then go to detailBlocks. Title and licence come from the
 * heading; summary and icon are looked up by title, and the link is chosen by matching the licence
 * against patterns. Both parsing steps split text with lines, so they agree on what ends a line.
 * No state is kept between calls apart from patterns compiled once.
 */
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgments.h"

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Text/RegularExpression.h"

#include <QFile>
#include <QStringDecoder>

namespace hlv {

namespace {

// An em dash with a space on each side; a plain hyphen in a heading does not separate title and
// licence.
const QString kSeparator = QStringLiteral(" \u2014 ");

struct TitleRow {
    const char* keyword; // null: every other title
    const char* summary;
    const char* icon;
};

// Order matters, since rowFor takes the first keyword found in the title: one with both "Parakeet"
// and "ONNX" gets the Parakeet row. The null row matches everything, so new rows must go above it.
constexpr TitleRow kTitleRows[] = {
    {"Parakeet", "Multilingual speech recognition model", "waveform"},
    {"Qwen", "Local punctuation and capitalization models", "text.bubble"},
    {"llama.cpp", "Local runtime for Smart correction", "terminal"},
    {"SAGE", "Russian punctuation and capitalization model", "text.badge.checkmark"},
    {"ONNX", "Speech and SAGE runtime on the CPU", "cpu"},
    {"libsodium", "Signature checks for direct-download updates", "arrow.triangle.2.circlepath"},
    {nullptr, "Local open-source component", "cube"},
};

const TitleRow& rowFor(const QString& title) {
    for (const TitleRow& row : kTitleRows)
        if (!row.keyword || title.contains(QLatin1String(row.keyword), Qt::CaseSensitive))
            return row;
    // The null row has already caught any title by now; this gives the function a return value on
    // every path.
    return kTitleRows[std::size(kTitleRows) - 1];
}

bool isLineBreak(QChar c) {
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// Narrower than trimmedWhitespace: a line holding just a no-break space stays non-empty and so
// does not end a block in detailBlocks.
QString trimmedSpacesAndTabs(const QString& line) {
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

// White space and line breaks at both ends.
QString trimmedWhitespace(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start].isSpace() || isLineBreak(text[start])))
        ++start;
    while (end > start && (text[end - 1].isSpace() || isLineBreak(text[end - 1])))
        --end;
    return text.mid(start, end - start);
}

} // namespace

// Yields one more string than there are breaks, so empty text gives one empty string and a final
// break adds an empty last line.
QStringList ThirdPartyAcknowledgments::lines(const QString& text) {
    QStringList out;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!isLineBreak(c)) {
            current += c;
            continue;
        }
        out << current;
        current.clear();
        // Without this skip each Windows line end would add an empty line, which detailBlocks
        // takes as the end of a block. "a\r\n\r\nb" gives "a", "" and "b".
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
    }
    out << current;
    return out;
}

QString ThirdPartyAcknowledgments::noticeText(const Bundle& bundle) {
    QFile file(bundle.resourcePath(QStringLiteral("Licenses/THIRD_PARTY_NOTICES.md")));
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromUtf8(fallbackText);
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so only the error state reveals a
    // truncated read.
    if (file.error() != QFileDevice::NoError)
        return QString::fromUtf8(fallbackText);
    // Stateless makes a sequence cut off at the end of the file an error; otherwise the decoder
    // would hold it back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError is meaningful only after
    // this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return QString::fromUtf8(fallbackText);
    return text;
}

// Collects lines under the current heading until the next one closes the section. Lines before the
// first "## " are dropped, and "### " headings stay in the body because their third character is
// not a space.
std::vector<ThirdPartyAcknowledgment> ThirdPartyAcknowledgments::acknowledgments(const QString& text,
                                                                                 bool includesDirectUpdater) {
    std::vector<ThirdPartyAcknowledgment> entries;
    // Unset means no section has begun, which differs from a heading with no text: that one still
    // produces an entry.
    std::optional<QString> heading;
    QStringList body;
    // Builds an entry from the heading and the lines gathered so far. It leaves both untouched, so
    // the caller has to reset them.
    const auto close = [&] {
        if (!heading)
            return;
        // Only the first separator counts: "Foo — MIT — Bar" gives the title "Foo" and the licence
        // "MIT — Bar".
        const qsizetype split = heading->indexOf(kSeparator);
        const QString title = split < 0 ? *heading : heading->left(split);
        const QString license = split < 0 ? QString() : heading->mid(split + kSeparator.size());
        ThirdPartyAcknowledgment entry;
        entry.title = title;
        entry.license = license.isEmpty() ? QStringLiteral("License details") : license;
        entry.summary = summary(title);
        entry.icon = icon(title);
        entry.detailMarkdown = trimmedWhitespace(body.join(QLatin1Char('\n')));
        entry.licenseURL = licenseURL(license);
        entries.push_back(std::move(entry));
    };
    for (const QString& line : lines(text)) {
        if (line.startsWith(QLatin1String("## "))) {
            close();
            heading = line.mid(3);
            body.clear();
        } else if (heading) {
            body << line;
        }
    }
    // No heading follows the last section, so it has to be closed here or it would be lost.
    close();
    // Needs the exact title, unlike the keyword search in rowFor: an entry whose title merely
    // contains the name stays in the list.
    if (!includesDirectUpdater)
        std::erase_if(entries, [](const ThirdPartyAcknowledgment& e) {
            return e.title == QLatin1String(updaterTitle);
        });
    return entries;
}

QString ThirdPartyAcknowledgments::summary(const QString& title) {
    return QString::fromUtf8(rowFor(title).summary);
}

QString ThirdPartyAcknowledgments::icon(const QString& title) {
    return QString::fromUtf8(rowFor(title).icon);
}

// The tests below run in order and the first hit decides, so "MIT OR Apache-2.0" links to the
// Apache text. The lookarounds at both ends of each pattern keep it from matching inside a longer
// identifier.
QUrl ThirdPartyAcknowledgments::licenseURL(const QString& license) {
    // Whole licence identifiers only: a link must show the licence the component really uses.
    // Word characters are ASCII ones: [A-Za-z0-9_].
    static const RegularExpression creativeCommons(QStringLiteral(
        R"((?i)(?<![A-Za-z0-9_\-])CC[ \-]BY(?![ \-]?(?:SA|NC|ND)(?![A-Za-z0-9_]))[ \-]4\.0(?![A-Za-z0-9_.]))"));
    // Accepts "Apache-2.0", "Apache License 2.0" and "Apache License, Version 2.0", but not
    // "Apache-2.0.1", because a dot may not follow.
    static const RegularExpression apache(QStringLiteral(
        R"((?i)(?<![A-Za-z0-9_\-])Apache(?:[ \-]License)?(?:,? Version)?[ \-]2\.0(?![A-Za-z0-9_.]))"));
    static const RegularExpression mitX(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])MIT/X(?:11)?(?: Consortium)?(?![A-Za-z0-9_\-]))"));
    // A hyphen may not follow either, so "MIT-0" does not count as MIT.
    static const RegularExpression mit(QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])MIT(?![A-Za-z0-9_\-]))"));
    static const RegularExpression attribution(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])Creative Commons Attribution[ \-]4\.0(?![A-Za-z0-9_.]))"));
    // Accepts forms such as "LGPLv3" and "LGPL-3.0-or-later"; "LGPL-3.1" fails because after the 3
    // only ".0" is allowed as a minor version.
    static const RegularExpression lgpl3(QStringLiteral(
        R"((?i)(?<![A-Za-z0-9_\-])LGPL[ \-]?(?:v)?3(?:\.0)?(?:[ \-](?:only|or[ \-]later))?(?![A-Za-z0-9_.]))"));
    static const RegularExpression lgpl21(QStringLiteral(
        R"((?i)(?<![A-Za-z0-9_\-])LGPL[ \-]?(?:v)?2\.1(?:[ \-](?:only|or[ \-]later))?(?![A-Za-z0-9_.]))"));
    static const RegularExpression unicode3(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])Unicode[ \-]License[ \-]V3(?![A-Za-z0-9_.]))"));
    static const RegularExpression curl(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])curl[ \-]licen[cs]e(?![A-Za-z0-9_]))"));
    static const RegularExpression bsd2(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])BSD-2-Clause(?![A-Za-z0-9_\-]))"));
    static const RegularExpression bsd3(
        QStringLiteral(R"((?i)(?<![A-Za-z0-9_\-])BSD-3-Clause(?![A-Za-z0-9_\-]))"));
    // The one pattern here that is case-sensitive: lower-case "isc" does not match.
    static const RegularExpression isc(QStringLiteral(R"((?<![A-Za-z0-9_\-])ISC(?![A-Za-z0-9_\-]))"));
    if (creativeCommons.containsMatch(license) || attribution.containsMatch(license))
        return QUrl(QStringLiteral("https://creativecommons.org/licenses/by/4.0/legalcode"));
    if (apache.containsMatch(license))
        return QUrl(QStringLiteral("https://www.apache.org/licenses/LICENSE-2.0"));
    // The X Consortium's licence is not the same text as the MIT licence.
    if (mitX.containsMatch(license))
        return QUrl(QStringLiteral("https://www.x.org/releases/X11R7.7/doc/xorg-docs/License.html"));
    // This pattern also matches "MIT/X11", since a slash may follow it, so the test must stay
    // below the one for mitX.
    if (mit.containsMatch(license))
        return QUrl(QStringLiteral("https://opensource.org/license/mit"));
    if (lgpl3.containsMatch(license))
        return QUrl(QStringLiteral("https://www.gnu.org/licenses/lgpl-3.0.html"));
    if (lgpl21.containsMatch(license))
        return QUrl(QStringLiteral("https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html"));
    if (unicode3.containsMatch(license))
        return QUrl(QStringLiteral("https://www.unicode.org/license.txt"));
    if (curl.containsMatch(license))
        return QUrl(QStringLiteral("https://curl.se/docs/copyright.html"));
    if (bsd2.containsMatch(license))
        return QUrl(QStringLiteral("https://opensource.org/license/bsd-2-clause"));
    if (bsd3.containsMatch(license))
        return QUrl(QStringLiteral("https://opensource.org/license/bsd-3-clause"));
    if (isc.containsMatch(license))
        return QUrl(QStringLiteral("https://opensource.org/license/isc-license-txt"));
    // With an empty address the detail view shows its notice text and no link button.
    return {};
}

// Joins wrapped lines with a space and starts a new block at an empty line or a "- " line. "- a",
// "b", "", "c", "d" gives the bullet "a b" and the paragraph "c d". At most one of bullet and
// paragraph is pending at a time, so the order of the two flushes does not affect the result.
std::vector<ThirdPartyNoticeBlock> ThirdPartyAcknowledgments::detailBlocks(const QString& detailMarkdown) {
    std::vector<ThirdPartyNoticeBlock> blocks;
    QStringList paragraph;
    std::optional<QString> bullet;
    const auto flushBullet = [&] {
        // The exchange takes the text and clears the bullet in one step, so a second flush adds
        // nothing.
        if (bullet)
            blocks.push_back({ThirdPartyNoticeBlock::Kind::bullet, *std::exchange(bullet, std::nullopt)});
    };
    const auto flushParagraph = [&] {
        if (!paragraph.isEmpty())
            blocks.push_back({ThirdPartyNoticeBlock::Kind::paragraph, paragraph.join(QLatin1Char(' '))});
        paragraph.clear();
    };
    for (const QString& raw : lines(detailMarkdown)) {
        // Trimming first makes indented "- " lines start bullets too, so nested lists come out
        // flat. A dash with nothing after it loses its blank and counts as ordinary text.
        const QString line = trimmedSpacesAndTabs(raw);
        if (line.isEmpty()) {
            flushBullet();
            flushParagraph();
        } else if (line.startsWith(QLatin1String("- "))) {
            flushBullet();
            flushParagraph();
            bullet = line.mid(2);
        } else if (bullet) {
            *bullet += QLatin1Char(' ') + line;
        } else {
            paragraph << line;
        }
    }
    // The text need not end with an empty line, so the last block is still pending here.
    flushBullet();
    flushParagraph();
    return blocks;
}

} // namespace hlv
