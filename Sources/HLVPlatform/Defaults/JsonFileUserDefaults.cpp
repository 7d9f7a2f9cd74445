#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Util/AtomicFile.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cmath>

namespace hlv {

namespace {

using json = nlohmann::json;

constexpr qint64 kMaxDefaultsFileBytes = 64 * 1024 * 1024;

json encodeValue(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return json{{"double", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")}};
        return d;
    }
    case QMetaType::QString:
        return v.toString().toStdString();
    case QMetaType::QByteArray:
        return json{{"data", v.toByteArray().toBase64().toStdString()}};
    case QMetaType::QVariantList: {
        json array = json::array();
        for (const auto& element : v.toList())
            array.push_back(encodeValue(element));
        return array;
    }
    case QMetaType::QVariantMap: {
        json object = json::object();
        const auto map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key().toStdString()] = encodeValue(it.value());
        return json{{"dictionary", object}};
    }
    default:
        return nullptr;
    }
}

std::optional<QVariant> decodeValue(const json& j) {
    switch (j.type()) {
    case json::value_t::boolean:
        return QVariant(j.get<bool>());
    case json::value_t::number_integer:
        return QVariant::fromValue<qint64>(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QVariant::fromValue<qint64>(static_cast<qint64>(u));
    }
    case json::value_t::number_float:
        return QVariant::fromValue<double>(j.get<double>());
    case json::value_t::string:
        return QVariant(QString::fromStdString(j.get<std::string>()));
    case json::value_t::array: {
        QVariantList list;
        for (const auto& element : j) {
            auto v = decodeValue(element);
            if (!v)
                return std::nullopt;
            list.append(*v);
        }
        return QVariant(list);
    }
    case json::value_t::object: {
        if (j.size() != 1)
            return std::nullopt;
        // The object's own iterator: the pair of an items() proxy dies with its temporary.
        const auto only = j.begin();
        const std::string& tag = only.key();
        const json& inner = only.value();
        if (tag == "data" && inner.is_string()) {
            const auto raw = QByteArray::fromStdString(inner.get<std::string>());
            auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return std::nullopt;
            return QVariant(*decoded);
        }
        if (tag == "double" && inner.is_string()) {
            const auto s = inner.get<std::string>();
            if (s == "nan")
                return QVariant::fromValue<double>(std::nan(""));
            if (s == "inf")
                return QVariant::fromValue<double>(HUGE_VAL);
            if (s == "-inf")
                return QVariant::fromValue<double>(-HUGE_VAL);
            return std::nullopt;
        }
        if (tag == "dictionary" && inner.is_object()) {
            QVariantMap map;
            for (const auto& [k, element] : inner.items()) {
                auto v = decodeValue(element);
                if (!v)
                    return std::nullopt;
                map.insert(QString::fromStdString(k), *v);
            }
            return QVariant(map);
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

JsonFileUserDefaults::JsonFileUserDefaults(QString path) : m_path(std::move(path)) {
    load();
}

QByteArray JsonFileUserDefaults::encode(const QHash<QString, QVariant>& values) {
    json root = json::object();
    for (auto it = values.begin(); it != values.end(); ++it)
        root[it.key().toStdString()] = encodeValue(it.value());
    return QByteArray::fromStdString(root.dump(2)) + '\n';
}

std::optional<QHash<QString, QVariant>> JsonFileUserDefaults::decode(const QByteArray& bytes,
                                                                     QString* error) {
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    QHash<QString, QVariant> values;
    for (const auto& [k, element] : root.items()) {
        auto v = decodeValue(element);
        if (!v) {
            if (error)
                *error = QStringLiteral("unreadable value for key %1").arg(QString::fromStdString(k));
            return std::nullopt;
        }
        values.insert(QString::fromStdString(k), *v);
    }
    return values;
}

void JsonFileUserDefaults::load() {
    const auto read = readWholeFile(m_path, kMaxDefaultsFileBytes);
    if (read.status == FileReadResult::Status::missing)
        return;
    QString error = read.error;
    if (read.status == FileReadResult::Status::ok) {
        if (auto values = decode(read.data, &error)) {
            m_values = std::move(*values);
            return;
        }
    }
    // Keep the unreadable file for the user instead of overwriting it on the next change.
    m_lastError = QStringLiteral("defaults file %1 unreadable (%2)").arg(m_path, error);
    const QString aside = m_path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    QFile::rename(m_path, aside);
    Log::warning(
        "defaults",
        QStringLiteral("event=defaults_unreadable path=%1 moved_to=%2 reason=%3").arg(m_path, aside, error));
}

void JsonFileUserDefaults::set(const QString& key, const QVariant& value) {
    const auto n = normalised(value);
    if (!n.isValid()) {
        remove(key);
        return;
    }
    m_values.insert(key, n);
    save();
}

void JsonFileUserDefaults::remove(const QString& key) {
    if (m_values.remove(key) > 0)
        save();
}

void JsonFileUserDefaults::save() {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const auto result = writeFileAtomically(m_path, encode(m_values), 0600);
    m_lastError = result.error;
    if (!result)
        Log::warning(
            "defaults",
            QStringLiteral("event=defaults_write_failed path=%1 reason=%2").arg(m_path, result.error));
}

} // namespace hlv
