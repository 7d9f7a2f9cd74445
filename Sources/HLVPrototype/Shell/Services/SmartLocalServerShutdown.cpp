/*
 * Shuts all local model servers down when smart formatting goes off. The last value, first read
 * from the settings, filters repeats: on, off, off stops them once. Switching on only updates that
 * value.
 */
#include "HLVPrototype/Shell/Services/SmartLocalServerShutdown.h"

#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"

namespace hlv {

SmartLocalServerShutdown::SmartLocalServerShutdown(SettingsRepository& settings, LocalModelServers& servers,
                                                   QObject* parent)
    : QObject(parent), m_servers(servers), m_lastSmartFormatting(settings.smartFormatting()) {
    connect(&settings, &SettingsRepository::smartFormattingChanged, this, [this](bool on) {
        if (on == m_lastSmartFormatting)
            return;
        m_lastSmartFormatting = on;
        if (!on)
            m_servers.shutdownAll();
    });
}

} // namespace hlv
