#pragma once

#include "HLVPrototype/Shell/Kit/IntelCommandTarget.h"
#include "HLVPrototype/Shell/Windows/SetupWindowState.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace hlv {

// The setup window: a welcome, the three permissions with one button each, the speech model
// with its download, progress and "Stop", and the way to the settings. It holds no logic:
// each button posts a command ("Continue in Background" closes the window), and the setup
// presenter brings it up to date. Closing only hides it.
class SetupWindow final : public QWidget {
public:
    static constexpr QSize contentSize{590, 650};
    // The least the window shrinks to on a short screen; the content scrolls inside.
    static constexpr QSize leastSize{590, 460};

    // `runningFromDiskImage` adds the installer warning and "Show in Files"; `trayAvailable`
    // points the introduction at the tray's menu.
    SetupWindow(const QString& displayName, bool runningFromDiskImage, IntelCommandTarget& commands,
                bool trayAvailable = false);

    // A frame of the layout, given from the bottom-left corner, in Qt's top-left coordinates.
    static QRect frame(int x, int y, int width, int height);

    void applyPermissionButtons(const PermissionButtonState& microphone,
                                const PermissionButtonState& inputMonitoring,
                                const PermissionButtonState& automaticPaste);
    void applyModelSection(const ModelSectionState& state);
    // The installer warning and "Show in Files", where the window has them.
    void setInstallWarningHidden(bool hidden);

    // Runs after the window was closed (close button, "Continue in Background").
    std::function<void()> onClosed;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* addLabel(const char* objectName, const QString& text, QRect frame, int pixelSize, bool bold,
                     bool wraps);
    QPushButton* addButton(const char* objectName, const QString& text, QRect frame);
    QPushButton* addCommandButton(const char* objectName, const QString& text, QRect frame,
                                  IntelCommand command);
    void applyButton(QPushButton* button, QLabel* detail, const QString& usualDetail,
                     const PermissionButtonState& state);
    void placeHeading(bool warningShown);

    IntelCommandTarget& m_commands;
    // Holds every control, in the scrolling area that fills the window.
    QWidget* m_content = nullptr;
    IntelCommand m_microphoneCommand = IntelCommand::requestMicrophone;
    QLabel* m_nameLabel = nullptr;
    QLabel* m_introLabel = nullptr;
    QPointer<QLabel> m_modelLabel;
    QPointer<QPushButton> m_downloadButton;
    QPointer<QProgressBar> m_progress;
    QPointer<QLabel> m_progressLabel;
    QPointer<QPushButton> m_stopButton;
    QPointer<QPushButton> m_microphoneButton;
    QPointer<QPushButton> m_inputMonitoringButton;
    QPointer<QPushButton> m_automaticPasteButton;
    QPointer<QLabel> m_inputMonitoringDetail;
    QPointer<QLabel> m_microphoneDetail;
    QPointer<QLabel> m_automaticPasteDetail;
    QPointer<QLabel> m_installWarning;
    QPointer<QPushButton> m_showInFilesButton;
    QPointer<QPushButton> m_openSettingsButton;
};

} // namespace hlv
