/*
 * Translates the two values between the defaults store and typed C++ values, reading the store on
 * every call so that nothing is cached here.
 */
#include "HLVUpdatePolicy/UpdatePreferences.h"

#include <cmath>

namespace hlv {

bool UpdatePreferences::automaticChecksEnabled() const {
    return m_defaults.boolValue(consentKey).value_or(false);
}

void UpdatePreferences::setAutomaticChecksEnabled(bool enabled) {
    m_defaults.set(consentKey, enabled);
}

std::optional<UpdateDate> UpdatePreferences::lastAttempt() const {
    std::optional<double> seconds = m_defaults.doubleValue(attemptKey);
    if (!seconds) {
        // A whole number of seconds is a number too.
        if (auto whole = m_defaults.integerValue(attemptKey))
            seconds = static_cast<double>(*whole);
    }
    if (!seconds || !std::isfinite(*seconds))
        return std::nullopt;
    return UpdateDate(std::chrono::duration<double>(*seconds));
}

void UpdatePreferences::setLastAttempt(std::optional<UpdateDate> date) {
    if (!date) {
        m_defaults.remove(attemptKey);
        return;
    }
    // Written as a double count of seconds, the form lastAttempt() tries first: 1.5 s after the
    // epoch is stored as 1.5.
    m_defaults.set(attemptKey, date->time_since_epoch().count());
}

} // namespace hlv
