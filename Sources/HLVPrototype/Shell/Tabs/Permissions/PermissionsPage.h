#pragma once

#include "HLVPrototype/Shell/Tabs/Permissions/PermissionsTabModel.h"

#include <QWidget>

#include <map>

class QLabel;
class QPushButton;

namespace hlv {

class PermissionControl;

// The Permissions tab: the three permission rows, the hint and the footer. It redraws whenever
// the permission service publishes a change and never polls by itself.
class PermissionsPage : public QWidget {
    Q_OBJECT
public:
    PermissionsPage(PermissionControl& permissions, const QString& displayName, QWidget* parent = nullptr);

    const PermissionsTabModel& model() const { return m_model; }
    void sync();

private:
    using Permission = PermissionsTabModel::Permission;
    struct RowWidgets {
        QLabel* icon = nullptr;
        QLabel* status = nullptr;
        QLabel* allowed = nullptr;
        QPushButton* request = nullptr;
        QPushButton* systemSettings = nullptr;
    };
    QWidget* buildRow(Permission permission, const QString& name);

    PermissionsTabModel m_model;
    std::map<Permission, RowWidgets> m_rows;
    QLabel* m_hint = nullptr;
};

} // namespace hlv
