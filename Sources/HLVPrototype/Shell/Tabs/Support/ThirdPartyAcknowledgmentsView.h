#pragma once

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgmentDetailView.h"
#include "HLVPrototype/Shell/Tabs/Support/ThirdPartyAcknowledgments.h"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace hlv {

class Bundle;

// The credits screen: a header with the count of components, the running build, one card per
// credited component (a click opens its detail sheet) and a closing note.
class ThirdPartyAcknowledgmentsView : public QWidget {
    Q_OBJECT
public:
    // Reads the notices file and the build's identity from `bundle`. The updater's entry is
    // listed only when the build carries the updater.
    ThirdPartyAcknowledgmentsView(bool embedded, const Bundle& bundle, bool includesDirectUpdater,
                                  QWidget* parent = nullptr);

    const std::vector<ThirdPartyAcknowledgment>& acknowledgments() const { return m_acknowledgments; }
    const HLVBuildIdentity& buildIdentity() const { return m_buildIdentity; }
    // The open detail sheet, if any.
    ThirdPartyAcknowledgmentDetailView* detail() const { return m_detail; }
    void showDetail(const ThirdPartyAcknowledgment& acknowledgment);

    // "1 component", "N components".
    static QString countText(std::size_t count);
    // "Version V (Build B) · Edition".
    static QString versionLine(const HLVBuildIdentity& identity);

private:
    QWidget* buildHeader(QWidget* parent);
    QWidget* buildCard(QWidget* parent);
    QWidget* acknowledgmentCard(const ThirdPartyAcknowledgment& acknowledgment, QWidget* parent);

    std::vector<ThirdPartyAcknowledgment> m_acknowledgments;
    bool m_embedded;
    HLVBuildIdentity m_buildIdentity;
    QPointer<ThirdPartyAcknowledgmentDetailView> m_detail;
};

} // namespace hlv
