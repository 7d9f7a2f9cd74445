#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QHash>

#include <functional>

namespace hlv {

// User defaults kept in one JSON file, rewritten atomically (0600) on every change.
//
// File form: one JSON object, key -> encoded value. Booleans, integers, doubles (always
// written with a fraction or exponent), strings and arrays are plain JSON; data is
// {"data": "<base64>"} and a dictionary is {"dictionary": {...}}, so every JSON object in
// the file is a one-member wrapper and no type is confused with another on reload.
class JsonFileUserDefaults final : public UserDefaults {
public:
    // What a load found wrong with the file: it was kept as `keptCopy` (empty when even that
    // failed) and every value that could be read was kept.
    struct Damage {
        QString keptCopy;
        // Keys whose values were unreadable and are now absent.
        QStringList resetKeys;
        // The file broke off or was not one object: values past the damage are lost unnamed.
        bool restUnreadable = false;
        QString reason;
    };
    // At most this many damaged copies are kept beside the file; the oldest makes way.
    static constexpr int maximumDamagedCopies = 3;

    // Loads the file when it exists, after removing what interrupted saves left beside it. A
    // damaged file keeps every readable value: a copy of it is kept (numbered ".corrupt-N"),
    // and the readable values are written back.
    explicit JsonFileUserDefaults(QString path);

    QVariant object(const QString& key) const override { return m_values.value(key); }
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList keys() const override { return m_values.keys(); }

    const QString& path() const { return m_path; }
    // The error of the last load or save, empty when it succeeded.
    const QString& lastError() const { return m_lastError; }
    // What the load found damaged; nothing when the file was whole or absent.
    const std::optional<Damage>& damage() const { return m_damage; }
    // Called with the reason of every save that fails.
    void setSaveFailureHandler(std::function<void(const QString& reason)> handler) {
        m_saveFailed = std::move(handler);
    }

    static QByteArray encode(const QHash<QString, QVariant>& values);
    // Nothing when the bytes are not a valid defaults file.
    static std::optional<QHash<QString, QVariant>> decode(const QByteArray& bytes, QString* error = nullptr);
    // Every readable value of damaged bytes: the members of the top object that are whole and
    // decode, in a file that may break off anywhere. `damage` names what was lost.
    static QHash<QString, QVariant> salvage(const QByteArray& bytes, Damage& damage);

private:
    void load();
    void save();
    QString keepDamagedCopy();

    QString m_path;
    QHash<QString, QVariant> m_values;
    QString m_lastError;
    std::optional<Damage> m_damage;
    std::function<void(const QString&)> m_saveFailed;
};

} // namespace hlv
