#pragma once

#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgments.h"

#include <QDialog>

#include <functional>

class QLabel;
class QUrl;

namespace hlv {

// The sheet with one credits entry in full: its detail text as bullets and paragraphs with
// inline Markdown, and a link to the official licence text.
class ThirdPartyAcknowledgmentDetailView : public QDialog {
    Q_OBJECT
public:
    explicit ThirdPartyAcknowledgmentDetailView(ThirdPartyAcknowledgment acknowledgment,
                                                QWidget* parent = nullptr);

    const ThirdPartyAcknowledgment& acknowledgment() const { return m_acknowledgment; }

    // Opens the licence page; false when nothing could (no browser). The desktop's by default.
    std::function<bool(const QUrl&)> openLink;

    // Markdown whose inline mark-up takes effect and whose block syntax stays literal text.
    static QString inlineMarkdown(const QString& text);
    // A bullet's text: a short label before its first colon in semibold plain text, then ": " and
    // the value's inline Markdown; the whole text when there is no such label.
    static QString labeledText(const QString& text);

private:
    QWidget* buildHeader();
    QWidget* buildBody();
    QWidget* buildBlock(const ThirdPartyNoticeBlock& block, int index, QWidget* body);
    QWidget* buildFooter();

    ThirdPartyAcknowledgment m_acknowledgment;
    QLabel* m_footerDetail = nullptr;
};

} // namespace hlv
