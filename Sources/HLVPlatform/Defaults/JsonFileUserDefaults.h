#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"

#include <QHash>

namespace hlv {

// User defaults kept in one JSON file, rewritten atomically (0600) on every change.
//
// File form: one JSON object, key -> encoded value. Booleans, integers, doubles (always
// written with a fraction or exponent), strings and arrays are plain JSON; data is
// {"data": "<base64>"} and a dictionary is {"dictionary": {...}}, so every JSON object in
// the file is a one-member wrapper and no type is confused with another on reload.
class JsonFileUserDefaults final : public UserDefaults {
public:
    // Loads the file when it exists. A file that cannot be parsed is moved aside (".corrupt"
    // suffix) rather than overwritten, and the store starts empty.
    explicit JsonFileUserDefaults(QString path);

    QVariant object(const QString& key) const override { return m_values.value(key); }
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList keys() const override { return m_values.keys(); }

    const QString& path() const { return m_path; }
    // The error of the last load or save, empty when it succeeded.
    const QString& lastError() const { return m_lastError; }

    static QByteArray encode(const QHash<QString, QVariant>& values);
    // Nothing when the bytes are not a valid defaults file.
    static std::optional<QHash<QString, QVariant>> decode(const QByteArray& bytes, QString* error = nullptr);

private:
    void load();
    void save();

    QString m_path;
    QHash<QString, QVariant> m_values;
    QString m_lastError;
};

} // namespace hlv
