#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace hlv {

class UpdatePresentation;

// The "Updates" block of the settings window's General tab: installed version, the consent
// switch with its privacy note, the compact-update note of the complete edition, the two update
// buttons (and a Cancel while a check or an update runs) and the status message. Holds no state of its own:
// everything goes through the presentation.
class UpdateSettingsSection : public QWidget {
    Q_OBJECT
public:
    // `bundleInfo` is read each time the section redraws (the edition decides the compact note).
    UpdateSettingsSection(UpdatePresentation& model, QString installedVersion,
                          std::function<QVariantMap()> bundleInfo, QWidget* parent = nullptr);

    // Why this copy cannot update itself: shown under the buttons, and no install is offered.
    void setInstallRefusal(const QString& reason);

    // "CFBundleShortVersionString" of the bundle, or "—" when it has none.
    static QString installedVersion(const QVariantMap& bundleInfo);

    // Shows why the install before this launch failed, below the status, and which version is in
    // use since.
    void setLastInstallFailure(const QString& reason, bool previousVersionInUse = true);
    // Shows a sentence about the last install in the same place (none: hidden).
    void setInstallNotice(const QString& text);

private:
    void refresh();

    UpdatePresentation& m_model;
    std::function<QVariantMap()> m_bundleInfo;
    QWidget* m_content = nullptr;
    QCheckBox* m_automaticChecks = nullptr;
    QLabel* m_compactNote = nullptr;
    QPushButton* m_check = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_lastInstallFailure = nullptr;
    QLabel* m_refusal = nullptr;
};

} // namespace hlv
