/*
 * Accepts a feed only when its signature verifies over the exact bytes received, then turns its
 * XML into items. read() is the full path: it decodes and verifies the signature, calls parse(),
 * and drops items without a usable archive. parse() does no verification itself, so items from a
 * direct call are unverified and may lack an archive.
 */
#include "HLVDirectUpdater/AppcastFeed.h"

#include "HLVDirectUpdater/DirectUpdateEngine.h"

#include <QXmlStreamReader>

#include <sodium.h>

namespace hlv {

namespace {

UpdateEngineError engineError(int code, const QString& message) {
    return UpdateEngineError{UpdateEngineError::engineDomain, code, message};
}

// An item is an update only when it names an archive to download and its signature.
bool hasArchive(const AppcastItem& item) {
    return !item.archiveURL.isEmpty() && item.archiveLength > 0 && !item.archiveSignature.isEmpty();
}

} // namespace

AppcastFeed::Reading AppcastFeed::read(const QByteArray& feed, const QByteArray& signatureText,
                                       const QByteArray& publicKey, const std::function<void()>& started) {
    if (started)
        started();
    // Trimming removes a trailing newline, which strict decoding would reject; undecodable text
    // gives an empty array and fails the size test below.
    const QByteArray signature =
        QByteArray::fromBase64(signatureText.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    // The size is tested first because the verification reads crypto_sign_BYTES bytes from the
    // pointer, whatever the array holds.
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                    reinterpret_cast<const unsigned char*>(feed.constData()),
                                    static_cast<unsigned long long>(feed.size()),
                                    reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0)
        return {engineError(DirectUpdateEngine::badSignature,
                            QStringLiteral("The update feed's signature does not verify.")),
                {}};
    auto items = parse(feed);
    if (!items)
        return {engineError(DirectUpdateEngine::badFeed, QStringLiteral("The update feed cannot be read.")),
                {}};
    // A feed whose items all lack an archive gives an empty list, not a failure.
    std::erase_if(*items, [](const AppcastItem& item) { return !hasArchive(item); });
    return {std::nullopt, std::move(*items)};
}

std::optional<std::vector<AppcastItem>> AppcastFeed::parse(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<AppcastItem> items;
    if (!reader.readNextStartElement() || reader.name() != QStringLiteral("appcast"))
        return std::nullopt;
    while (reader.readNextStartElement()) {
        if (reader.name() != QStringLiteral("item")) {
            // Skips the whole subtree; otherwise the loop would step into the unknown element and
            // take its children for items.
            reader.skipCurrentElement();
            continue;
        }
        AppcastItem item;
        bool hasVersion = false;
        while (reader.readNextStartElement()) {
            const auto name = reader.name();
            if (name == QStringLiteral("version")) {
                // Child elements inside the text raise a reader error, which rejects the whole
                // feed at the end.
                item.versionString = reader.readElementText();
                hasVersion = true;
            } else if (name == QStringLiteral("shortVersion")) {
                item.shortVersionString = reader.readElementText();
            } else if (name == QStringLiteral("channel")) {
                item.channel = reader.readElementText();
            } else if (name == QStringLiteral("enclosure")) {
                const auto attributes = reader.attributes();
                item.archiveURL = attributes.value(QStringLiteral("url")).toString();
                bool ok = false;
                item.archiveLength = attributes.value(QStringLiteral("length")).toULongLong(&ok);
                // A missing or malformed length, such as “12 MB”, becomes 0, which hasArchive()
                // later filters out.
                if (!ok)
                    item.archiveLength = 0;
                item.archiveSignature = attributes.value(QStringLiteral("signature")).toLatin1();
                // Moves to the end of the enclosure, as readElementText() does for the text
                // elements, so the loop continues with its next sibling.
                reader.skipCurrentElement();
            } else {
                reader.skipCurrentElement();
            }
        }
        // An item without a version element is dropped here; an empty version element still
        // counts.
        if (hasVersion)
            items.push_back(std::move(item));
    }
    // The loops end the same way on a closing tag and on an error, so only this test tells a
    // truncated feed from a complete one; items read before the error are discarded.
    if (reader.hasError())
        return std::nullopt;
    return items;
}

} // namespace hlv
