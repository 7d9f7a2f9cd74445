#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace hlv {

class Bundle;

// One credited component of the notices file.
struct ThirdPartyAcknowledgment {
    QString title;
    QString license;
    QString summary;
    QString icon;
    QString detailMarkdown;
    QUrl licenseURL; // empty when there is none

    const QString& id() const { return title; }
    bool operator==(const ThirdPartyAcknowledgment&) const = default;
};

// One block of an entry's detail text.
struct ThirdPartyNoticeBlock {
    enum class Kind { bullet, paragraph };
    Kind kind = Kind::paragraph;
    QString text;

    bool operator==(const ThirdPartyNoticeBlock&) const = default;
};

// Reads the credits from the bundle's Markdown notices file: one "## Title — Licence" section per
// component. Pure functions apart from the one file read.
struct ThirdPartyAcknowledgments {
    static constexpr const char* fallbackText = "Third-party notices are unavailable in this build.";
    // The title of the updater's entry, shown only when the bundle carries the updater.
    static constexpr const char* updaterTitle = "libsodium";

    // The whole notices file "Licenses/THIRD_PARTY_NOTICES.md", or the fallback text when it is
    // missing, unreadable or not UTF-8.
    static QString noticeText(const Bundle& bundle);
    static std::vector<ThirdPartyAcknowledgment> acknowledgments(const QString& text,
                                                                 bool includesDirectUpdater);
    static std::vector<ThirdPartyNoticeBlock> detailBlocks(const QString& detailMarkdown);
    static QString summary(const QString& title);
    static QString icon(const QString& title);
    // The public licence text for a licence identifier, or an empty address.
    static QUrl licenseURL(const QString& license);

    // Splits at every line break; a carriage return and line feed pair is one break.
    static QStringList lines(const QString& text);
};

} // namespace hlv
