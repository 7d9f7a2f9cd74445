#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QString>

#include <chrono>
#include <optional>

namespace hlv {

// A wall-clock date as seconds since 1 January 1970 UTC, kept as a double like the stored form.
using UpdateDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The two stored values of the update policy: consent to automatic checks and the time of
// the last check attempt. Main thread only.
class UpdatePreferences {
public:
    explicit UpdatePreferences(UserDefaults& defaults) : m_defaults(defaults) {}

    static inline const QString consentKey = QStringLiteral("hlv.updates.automaticChecksConsent.v1");
    static inline const QString attemptKey = QStringLiteral("hlv.updates.lastCheckAttempt.v1");

    // False when absent or not stored as a Boolean.
    bool automaticChecksEnabled() const;
    void setAutomaticChecksEnabled(bool enabled);

    // None when absent, not a number, infinite or not-a-number.
    std::optional<UpdateDate> lastAttempt() const;
    // None removes the key.
    void setLastAttempt(std::optional<UpdateDate> date);

private:
    UserDefaults& m_defaults;
};

} // namespace hlv
