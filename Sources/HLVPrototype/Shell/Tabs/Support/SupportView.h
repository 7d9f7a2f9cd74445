/*
 * Declares a widget that keeps a reference to the purchase manager and pointers to child widgets,
 * so one built screen can be updated in place. Tip buttons and menu actions are looked up by tier.
 */
#pragma once

#include "HLVPrototype/Shell/Services/SupportTipTier.h"

#include <QWidget>

#include <map>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace hlv {

class SupportPurchaseManager;

// The tip screen: what tips are, the six amounts, the progress and outcome of loading and
// buying. Everything it shows comes from the manager.
class SupportView : public QWidget {
    Q_OBJECT
public:
    SupportView(SupportPurchaseManager& purchases, const QString& displayName, QWidget* parent = nullptr);

    void sync();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Plain pointers to the parts of one button; the struct deletes nothing, so they are valid
    // only while those widgets exist.
    struct TipButton {
        QPushButton* button = nullptr;
        QLabel* symbol = nullptr;
        QProgressBar* spinner = nullptr;
        QLabel* price = nullptr;
    };
    QWidget* buildHeading(QWidget* content);
    QWidget* buildOptionalNote(const QString& displayName, QWidget* content);
    QWidget* buildLoadingRow(QWidget* content);
    QWidget* buildOffer(QWidget* content);
    QWidget* buildBanner(QWidget* content);
    void addFooter(QWidget* content, QVBoxLayout* column);
    TipButton makeTipButton(SupportTipTier tier, QWidget* parent);

    // Held by reference, so the manager must outlive this widget.
    SupportPurchaseManager& m_purchases;
    QWidget* m_loadingRow = nullptr;
    QWidget* m_offer = nullptr;
    // The map iterates in ascending tier order, whatever the order of insertion.
    std::map<SupportTipTier, TipButton> m_tipButtons;
    QToolButton* m_moreAmounts = nullptr;
    std::map<SupportTipTier, QAction*> m_menuItems;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerSymbol = nullptr;
    QLabel* m_bannerText = nullptr;
    QPushButton* m_retry = nullptr;
};

} // namespace hlv
