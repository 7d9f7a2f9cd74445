/*
 * Holds the ready-made shortcuts, the JSON form of a shortcut, its display text and the rules for
 * what a distribution channel allows. fromJson() checks the shape and the number ranges only;
 * whether the shortcut may be used is decided separately by
 * ShortcutDistributionPolicy::sanitize(), which replaces a refused one with a default instead of
 * reporting an error. Some of the ready-made shortcuts serve as those replacements.
 */
#include "HLVPrototype/Core/ShortcutConfiguration.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <bit>

namespace hlv {

namespace {

using ordered_json = nlohmann::ordered_json;

// Both directions of the kind's text form search this list, so a kind left out would be written as
// an empty string and refused when read.
constexpr std::pair<ShortcutConfiguration::Kind, const char*> kKinds[] = {
    {ShortcutConfiguration::Kind::key, "key"},
    {ShortcutConfiguration::Kind::modifiersOnly, "modifiersOnly"},
    {ShortcutConfiguration::Kind::doubleTapModifier, "doubleTapModifier"},
    {ShortcutConfiguration::Kind::capsLock, "capsLock"},
    {ShortcutConfiguration::Kind::disabled, "disabled"},
};

ShortcutConfiguration make(ShortcutConfiguration::Kind kind, std::uint16_t code, std::uint64_t bits,
                           const char* label) {
    return ShortcutConfiguration{kind, code, bits, QString::fromUtf8(label)};
}

bool fail(QString* error, const char* message) {
    if (error)
        *error = QString::fromUtf8(message);
    return false;
}

} // namespace

QString ShortcutConfiguration::rawValue(Kind kind) {
    for (const auto& [k, raw] : kKinds)
        if (k == kind)
            return QString::fromLatin1(raw);
    return {};
}

std::optional<ShortcutConfiguration::Kind> ShortcutConfiguration::kindFromRawValue(const QString& raw) {
    for (const auto& [k, name] : kKinds)
        if (raw == QLatin1String(name))
            return k;
    return std::nullopt;
}

ShortcutConfiguration ShortcutConfiguration::fnHeld() {
    return make(Kind::modifiersOnly, 63, ModifierFlags::function, "Fn");
}
ShortcutConfiguration ShortcutConfiguration::optionDoubleTap() {
    return make(Kind::doubleTapModifier, 58, ModifierFlags::option, "Option");
}
ShortcutConfiguration ShortcutConfiguration::capsLockKey() {
    return make(Kind::capsLock, 57, 0, "Caps Lock");
}
ShortcutConfiguration ShortcutConfiguration::noShortcut() {
    return make(Kind::disabled, 0, 0, "");
}
ShortcutConfiguration ShortcutConfiguration::commandShiftD() {
    return make(Kind::key, 2, ModifierFlags::command | ModifierFlags::shift, "D");
}

// The text follows a fixed order of the flags: commandShiftD() gives "Shift+Super+D" and fnHeld()
// gives "Right Ctrl".
QString ShortcutConfiguration::title() const {
    switch (kind) {
    case Kind::doubleTapModifier:
        return QStringLiteral("Double tap Alt");
    case Kind::capsLock:
        return QStringLiteral("Caps Lock");
    case Kind::disabled:
        return QStringLiteral("No shortcut");
    case Kind::key:
    case Kind::modifiersOnly:
        break;
    }
    // The PC keyboard's key names, joined with "+": the function flag stands for Right Ctrl.
    QStringList keys;
    if (modifierRawValue & ModifierFlags::control)
        keys << QStringLiteral("Ctrl");
    if (modifierRawValue & ModifierFlags::option)
        keys << QStringLiteral("Alt");
    if (modifierRawValue & ModifierFlags::shift)
        keys << QStringLiteral("Shift");
    if (modifierRawValue & ModifierFlags::command)
        keys << QStringLiteral("Super");
    if (modifierRawValue & ModifierFlags::function)
        keys << QStringLiteral("Right Ctrl");
    // For a modifiers-only shortcut the label is left out, as the flags have already named its
    // keys.
    if (kind == Kind::key && !keyLabel.isEmpty())
        keys << keyLabel;
    return keys.isEmpty() ? QStringLiteral("Not configured") : keys.join(QLatin1Char('+'));
}

// The ordered type keeps the keys as inserted, where the plain one would sort them. noShortcut()
// becomes {"kind":"disabled","keyCode":0,"modifierRawValue":0,"keyLabel":""}.
QByteArray ShortcutConfiguration::toJson() const {
    ordered_json j;
    j["kind"] = rawValue(kind).toStdString();
    j["keyCode"] = keyCode;
    j["modifierRawValue"] = modifierRawValue;
    j["keyLabel"] = keyLabel.toStdString();
    return QByteArray::fromStdString(j.dump());
}

std::optional<ShortcutConfiguration> ShortcutConfiguration::fromJson(const QByteArray& bytes,
                                                                     QString* error) {
    // The last argument turns parse exceptions off: broken or empty input gives a discarded value,
    // tested next.
    const auto j = ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        fail(error, "not a JSON object");
        return std::nullopt;
    }
    // Must come before the lookups below: operator[] on a const object requires the key to exist.
    // Further keys are ignored.
    for (const char* key : {"kind", "keyCode", "modifierRawValue", "keyLabel"}) {
        if (!j.contains(key)) {
            fail(error, "missing key");
            return std::nullopt;
        }
    }
    const auto& kindValue = j["kind"];
    const auto& code = j["keyCode"];
    const auto& bits = j["modifierRawValue"];
    const auto& label = j["keyLabel"];
    if (!kindValue.is_string() || !label.is_string()) {
        fail(error, "kind and keyLabel must be strings");
        return std::nullopt;
    }
    const auto kind = kindFromRawValue(QString::fromStdString(kindValue.get<std::string>()));
    if (!kind) {
        fail(error, "unknown kind");
        return std::nullopt;
    }
    // Integers only; a negative or oversized key code is refused, never truncated.
    if (!code.is_number_integer() ||
        (code.is_number_unsigned() ? code.get<std::uint64_t>() > 0xFFFF
                                   : (code.get<std::int64_t>() < 0 || code.get<std::int64_t>() > 0xFFFF))) {
        fail(error, "keyCode out of range");
        return std::nullopt;
    }
    // A value above the signed range is valid here, since the parser holds non-negative integers
    // as unsigned; a fraction such as 1.5 is refused.
    if (!bits.is_number_integer() || (!bits.is_number_unsigned() && bits.get<std::int64_t>() < 0)) {
        fail(error, "modifierRawValue must be a non-negative integer");
        return std::nullopt;
    }
    ShortcutConfiguration value;
    value.kind = *kind;
    // The range test above leaves 0 to 65535, so the cast to 16 bits loses nothing.
    value.keyCode = static_cast<std::uint16_t>(code.get<std::int64_t>());
    value.modifierRawValue = bits.get<std::uint64_t>();
    value.keyLabel = QString::fromStdString(label.get<std::string>());
    return value;
}

// Returns the shortcut with its flags masked, or a ready-made one, when the channel allows it;
// otherwise a default, commandShiftD() for appStore and fnHeld() elsewhere.
ShortcutConfiguration ShortcutDistributionPolicy::sanitize(const ShortcutConfiguration& value,
                                                           HLVDistributionChannel channel) {
    using Kind = ShortcutConfiguration::Kind;
    const std::uint64_t masked = value.modifierRawValue & shortcutModifierMask;
    ShortcutConfiguration kept = value;
    kept.modifierRawValue = masked;
    constexpr std::uint64_t primary = ModifierFlags::control | ModifierFlags::option | ModifierFlags::command;

    if (channel == HLVDistributionChannel::appStore) {
        // Only a key with Control, Option or Command and without the function flag passes; Shift
        // alone isn't enough, and a disabled shortcut becomes commandShiftD() too.
        if (value.kind == Kind::key && !(masked & ModifierFlags::function) && (masked & primary))
            return kept;
        return ShortcutConfiguration::commandShiftD();
    }

    switch (value.kind) {
    case Kind::key:
        return (value.modifierRawValue & primary) ? kept : ShortcutConfiguration::fnHeld();
    case Kind::modifiersOnly:
        // Control, Option or the function flag may stand alone; a different single flag needs a
        // second one beside it.
        if (masked == ModifierFlags::control || masked == ModifierFlags::option ||
            masked == ModifierFlags::function || std::popcount(masked) >= 2)
            return kept;
        return ShortcutConfiguration::fnHeld();
    case Kind::doubleTapModifier:
        // Only Option may be tapped twice; the ready-made shortcut is returned, so a different key
        // code or label in the value is dropped.
        return masked == ModifierFlags::option ? ShortcutConfiguration::optionDoubleTap()
                                               : ShortcutConfiguration::fnHeld();
    case Kind::capsLock:
        return ShortcutConfiguration::capsLockKey();
    case Kind::disabled:
        return ShortcutConfiguration::noShortcut();
    }
    return ShortcutConfiguration::fnHeld();
}

} // namespace hlv
