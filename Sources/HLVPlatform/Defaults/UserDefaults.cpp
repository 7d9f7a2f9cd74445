/*
 * Reduces values to a small set of types on the way in and reads them back by exact type on the
 * way out. InMemoryUserDefaults::set passes each value through normalised, and the typed reads
 * fetch through the virtual object() and compare type ids without converting. The two halves
 * depend on each other: a number kept as a plain int would be invisible to integerValue, which
 * accepts only qint64.
 */
#include "HLVPlatform/Defaults/UserDefaults.h"

namespace hlv {

namespace {
// An absent key yields an invalid QVariant, whose type id matches none of the types asked for, so
// the typed reads need no separate check for presence.
bool hasType(const QVariant& v, QMetaType::Type type) {
    return v.typeId() == type;
}
} // namespace

QVariant UserDefaults::normalised(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QVariant::fromValue<qint64>(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const auto u = value.toULongLong();
        // A qint64 ends at 9223372036854775807. One more would turn negative in the cast, so
        // larger values count as unsupported.
        if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return {};
        return QVariant::fromValue<qint64>(static_cast<qint64>(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant::fromValue<double>(value.toDouble());
    case QMetaType::QString:
        return value;
    case QMetaType::QByteArray:
        return value;
    // Rebuilt as a QVariantList because arrayValue, and stringArrayValue through it, match only
    // that type.
    case QMetaType::QStringList: {
        QVariantList list;
        for (const auto& s : value.toStringList())
            list.append(s);
        return list;
    }
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const auto& element : value.toList()) {
            auto n = normalised(element);
            // One unsupported element, at any depth, rejects the whole array, so a caller never
            // gets back a list with entries silently dropped or shifted.
            if (!n.isValid())
                return {};
            list.append(n);
        }
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        const auto source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            auto n = normalised(it.value());
            if (!n.isValid())
                return {};
            map.insert(it.key(), n);
        }
        return map;
    }
    default:
        return {};
    }
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::Bool))
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> UserDefaults::integerValue(const QString& key) const {
    const auto v = object(key);
    // A stored int 5 has become a qint64 and is found here; a stored 5.0 stays a double and gives
    // nothing.
    if (!hasType(v, QMetaType::LongLong))
        return std::nullopt;
    return v.toLongLong();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::Double))
        return std::nullopt;
    return v.toDouble();
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::QString))
        return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> UserDefaults::dataValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::QByteArray))
        return std::nullopt;
    return v.toByteArray();
}

std::optional<QVariantList> UserDefaults::arrayValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::QVariantList))
        return std::nullopt;
    return v.toList();
}

std::optional<QStringList> UserDefaults::stringArrayValue(const QString& key) const {
    const auto list = arrayValue(key);
    if (!list)
        return std::nullopt;
    QStringList out;
    for (const auto& element : *list) {
        // The elements are checked one by one: ["a", 1] gives nothing, while an empty array gives
        // an empty list.
        if (!hasType(element, QMetaType::QString))
            return std::nullopt;
        out.append(element.toString());
    }
    return out;
}

std::optional<QVariantMap> UserDefaults::dictionaryValue(const QString& key) const {
    const auto v = object(key);
    if (!hasType(v, QMetaType::QVariantMap))
        return std::nullopt;
    return v.toMap();
}

void InMemoryUserDefaults::set(const QString& key, const QVariant& value) {
    const auto n = normalised(value);
    // An unsupported value acts like an invalid one: the key's earlier value is removed too, not
    // kept.
    if (!n.isValid()) {
        m_values.remove(key);
        return;
    }
    m_values.insert(key, n);
}

} // namespace hlv
