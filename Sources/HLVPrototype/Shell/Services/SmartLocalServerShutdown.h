#pragma once

#include <QObject>

namespace hlv {

class LocalModelServers;
class SettingsRepository;

// Stops every local language-model server when Smart formatting is turned off, wherever it was
// turned off (the General tab, the recording indicator's menu) and whether or not a settings
// window exists: a server holds gigabytes of memory. Main thread only.
class SmartLocalServerShutdown final : public QObject {
    Q_OBJECT
public:
    // Both must outlive this object.
    SmartLocalServerShutdown(SettingsRepository& settings, LocalModelServers& servers,
                             QObject* parent = nullptr);

private:
    LocalModelServers& m_servers;
    // The settings announce every assignment, also of an equal value; only a change counts.
    bool m_lastSmartFormatting;
};

} // namespace hlv
