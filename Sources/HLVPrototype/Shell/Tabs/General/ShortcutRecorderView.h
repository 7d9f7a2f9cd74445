#pragma once

#include "HLVPrototype/Shell/Tabs/General/ShortcutRecorderModel.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;

namespace hlv {

class LocalKeyMonitor;

// The sheet in which the user records the dictation shortcut by pressing it. While it is on
// screen it takes every key event of the application, so no field, menu or button sees them.
class ShortcutRecorderView : public QDialog {
    Q_OBJECT
public:
    using Save = std::function<void(const ShortcutConfiguration&)>;

    ShortcutRecorderView(std::unique_ptr<LocalKeyMonitor> monitor, HLVDistributionChannel channel,
                         Save onSave, QWidget* parent = nullptr);
    ~ShortcutRecorderView() override;

    const ShortcutRecorderModel& model() const { return m_model; }
    bool isMonitoring() const { return m_monitoring; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void installMonitor();
    void removeMonitor();
    void sync();

    std::unique_ptr<LocalKeyMonitor> m_monitor;
    ShortcutRecorderModel m_model;
    bool m_monitoring = false;
    bool m_saved = false;

    QLabel* m_symbol = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_marks[ShortcutRecorderModel::confirmationsNeeded] = {};
    QLabel* m_help = nullptr;
};

} // namespace hlv
