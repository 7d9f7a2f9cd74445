#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace hlv {

// Typed key-value store standing in for the platform's user defaults. A stored value keeps
// its type: Bool, integer (qint64), double, string, data (QByteArray), array (QVariantList)
// and dictionary (QVariantMap) are never converted into one another, so a reader can tell
// the Boolean false from the string "false".
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value, or an invalid QVariant when the key is absent.
    virtual QVariant object(const QString& key) const = 0;
    // Stores the value (normalised: int types become qint64, QStringList a QVariantList).
    // An invalid QVariant removes the key.
    virtual void set(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    virtual QStringList keys() const = 0;

    bool contains(const QString& key) const { return object(key).isValid(); }

    // Typed reads: a value comes back only when it is stored with exactly that type.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;
    std::optional<QVariantList> arrayValue(const QString& key) const;
    // An array whose every element is a string.
    std::optional<QStringList> stringArrayValue(const QString& key) const;
    std::optional<QVariantMap> dictionaryValue(const QString& key) const;

    // Brings a value into the store's canonical type set; invalid when the type is unsupported.
    static QVariant normalised(const QVariant& value);
};

class InMemoryUserDefaults final : public UserDefaults {
public:
    QVariant object(const QString& key) const override { return m_values.value(key); }
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override { m_values.remove(key); }
    QStringList keys() const override { return m_values.keys(); }

private:
    QHash<QString, QVariant> m_values;
};

} // namespace hlv
