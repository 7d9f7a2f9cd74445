/*
 * Keeps settings in memory and mirrors them to a JSON file, rewriting the whole file after each
 * change. Values JSON cannot express by itself are wrapped in an object with a single tag key, and
 * decoding undoes this. Loading first tries a strict decode of the entire file; if that fails, a
 * streaming parse recovers the top-level members it can, the damaged file is copied aside, and the
 * recovered values are written back. A file that cannot be reached at all is left alone, since
 * that says nothing about its contents.
 */
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"

#include "HLVPlatform/Logging/Log.h"
#include "HLVPlatform/Util/AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cmath>

namespace hlv {

namespace {

using json = nlohmann::json;

constexpr qint64 kMaxDefaultsFileBytes = 64 * 1024 * 1024;

// Wrapping keeps types apart on the way back. A map holding the key "data" with the string "x"
// becomes {"dictionary":{"data":"x"}}, so it is not taken for a byte array, which is written as
// {"data":"<base64>"}. A new type needs a matching case in decodeValue().
json encodeValue(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::Double: {
        const double d = v.toDouble();
        // JSON has no notation for infinities or NaN, so they are stored as tagged strings.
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
        // Any other type turns into null, which decodeValue() refuses, so values have to be
        // reduced to the types above before they get here.
        return nullptr;
    }
}

// Returns nothing as soon as any part is unreadable: one bad element rejects the list or map
// around it, up to the top-level value.
std::optional<QVariant> decodeValue(const json& j) {
    switch (j.type()) {
    case json::value_t::boolean:
        return QVariant(j.get<bool>());
    case json::value_t::number_integer:
        return QVariant::fromValue<qint64>(j.get<std::int64_t>());
    // The parser reports non-negative integers as unsigned, so a plain 5 arrives here and not in
    // the signed case. Both become qint64, and a number above 9223372036854775807 is refused
    // because it would not fit.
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
        // Every object written by encodeValue() has exactly one key, its tag; anything else did
        // not come from there.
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

// Collects the members of the top-level object that are complete when the input ends or breaks:
// a member still open at that point, and anything that is not inside one object, is dropped.
class MemberCollector final : public json::json_sax_t {
public:
    json members = json::object();
    bool topIsObject = false;

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(value); }
    bool binary(binary_t& value) override { return add(json::binary(value)); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return m_depth > 0 && open(json::array()); }
    // The top-level object is never pushed on m_open, so its current key has a place of its own;
    // nested containers use the entry matching their level.
    bool key(string_t& name) override {
        if (m_open.empty())
            m_topKey = name;
        else
            m_keys.back() = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Returning false ends the parse without an exception, and the members gathered so far remain.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Called for each container that begins. The outermost one is only counted, and parsing stops
    // if it is not an object. For {"a":1,"b":[2, the member a is stored at once while b waits on
    // m_open, so if the input ends there only a survives.
    bool open(json container) {
        if (m_depth++ == 0) {
            topIsObject = container.is_object();
            return topIsObject;
        }
        m_open.push_back(std::move(container));
        m_keys.emplace_back();
        return true;
    }
    // A finished container is taken off both stacks before add() runs, so that add() sees its
    // parent as the innermost open one, or the top level when none is left.
    bool close() {
        --m_depth;
        if (m_open.empty())
            return true;
        json value = std::move(m_open.back());
        m_open.pop_back();
        m_keys.pop_back();
        return add(std::move(value));
    }
    // Puts a value into the innermost open container, or into members when only the top-level
    // object is open. At depth 0 the document is a bare value, and false stops the parse.
    bool add(json value) {
        if (m_open.empty()) {
            if (m_depth == 1)
                members[m_topKey] = std::move(value);
            return m_depth == 1;
        }
        if (m_open.back().is_array())
            m_open.back().push_back(std::move(value));
        else
            m_open.back()[m_keys.back()] = std::move(value);
        return true;
    }

    // Counts the top-level object too, so inside it m_open holds one container fewer than this
    // depth.
    int m_depth = 0;
    std::string m_topKey;
    std::vector<json> m_open;
    // One entry for each container in m_open, holding the key its next value belongs to; arrays
    // leave theirs unused.
    std::vector<std::string> m_keys;
};

} // namespace

JsonFileUserDefaults::JsonFileUserDefaults(QString path) : m_path(std::move(path)) {
    load();
}

// The JSON object sorts its keys, so equal values give the same bytes whatever order the hash
// yields them in.
QByteArray JsonFileUserDefaults::encode(const QHash<QString, QVariant>& values) {
    json root = json::object();
    for (auto it = values.begin(); it != values.end(); ++it)
        root[it.key().toStdString()] = encodeValue(it.value());
    return QByteArray::fromStdString(root.dump(2)) + '\n';
}

// All or nothing: a single unreadable value fails the whole file and sends load() to salvage().
// Syntax errors come back as a discarded value because exceptions are switched off.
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

// Judges each member separately. From {"a":1,"b":null,"c":"x with the end cut off, a is kept, b is
// listed in resetKeys because null has no decoding, and c is lost, which restUnreadable records.
QHash<QString, QVariant> JsonFileUserDefaults::salvage(const QByteArray& bytes, Damage& damage) {
    MemberCollector collector;
    const bool whole = json::sax_parse(bytes.begin(), bytes.end(), &collector);
    damage.restUnreadable = !whole || !collector.topIsObject;
    QHash<QString, QVariant> values;
    for (const auto& [k, element] : collector.members.items()) {
        const QString name = QString::fromStdString(k);
        if (std::optional<QVariant> v = decodeValue(element))
            values.insert(name, *v);
        else
            damage.resetKeys.append(name);
    }
    damage.resetKeys.sort();
    return values;
}

void JsonFileUserDefaults::load() {
    // A save cut short leaves its temporary copy beside the file; the file itself is whole.
    const QFileInfo target(m_path);
    for (const QString& name : target.absoluteDir().entryList({target.fileName() + QStringLiteral(".tmp-*")},
                                                              QDir::Files | QDir::Hidden))
        QFile::remove(target.absoluteDir().filePath(name));

    const auto read = readWholeFile(m_path, kMaxDefaultsFileBytes);
    // No file yet is the normal first start: the values stay empty and no error is recorded.
    if (read.status == FileReadResult::Status::missing)
        return;
    if (read.status == FileReadResult::Status::failed) {
        // Not the file's contents but the way to it (permissions, a file in place of a folder):
        // nothing says it is damaged.
        m_lastError = QStringLiteral("defaults file %1 unreadable (%2)").arg(m_path, read.error);
        Log::warning("defaults",
                     QStringLiteral("event=defaults_read_failed path=%1 reason=%2").arg(m_path, read.error));
        return;
    }
    QString error = read.error;
    Damage damage;
    if (read.status == FileReadResult::Status::ok) {
        if (auto values = decode(read.data, &error)) {
            m_values = std::move(*values);
            return;
        }
        m_values = salvage(read.data, damage);
    } else {
        damage.restUnreadable = true; // too large to be ours
    }
    // Keep the damaged file for the user, then write back what could be read.
    damage.reason = error;
    damage.keptCopy = keepDamagedCopy();
    m_damage = damage;
    m_lastError = QStringLiteral("defaults file %1 unreadable (%2)").arg(m_path, error);
    Log::warning("defaults",
                 QStringLiteral("event=defaults_unreadable path=%1 kept_copy=%2 reason=%3 "
                                "reset_keys=%4 rest_unreadable=%5")
                     .arg(m_path, damage.keptCopy, error, damage.resetKeys.join(QLatin1Char(',')),
                          damage.restUnreadable ? QStringLiteral("true") : QStringLiteral("false")));
    // The write-back replaces the damaged file and drops what could not be read, so it waits until
    // a copy holds the original bytes. Otherwise the file stays as it is until a later change
    // saves.
    if (!damage.keptCopy.isEmpty())
        save();
}

QString JsonFileUserDefaults::keepDamagedCopy() {
    // Numbered copies: a free number, else the oldest copy makes way.
    QString chosen;
    QDateTime oldest;
    for (int n = 1; n <= maximumDamagedCopies; ++n) {
        const QString candidate = m_path + QStringLiteral(".corrupt-%1").arg(n);
        const QFileInfo info(candidate);
        // A free number ends the search at once, even if an older copy was noted on the way. Only
        // when every number is taken does the one with the earliest modification time remain
        // chosen.
        if (!info.exists()) {
            chosen = candidate;
            break;
        }
        if (chosen.isEmpty() || info.lastModified() < oldest) {
            chosen = candidate;
            oldest = info.lastModified();
        }
    }
    // QFile::copy() does not overwrite an existing file, so the old copy has to go first.
    QFile::remove(chosen);
    if (!QFile::copy(m_path, chosen)) {
        // Without a copy the readable values are not written back over the damaged file now.
        Log::warning("defaults", QStringLiteral("event=defaults_copy_failed path=%1").arg(chosen));
        return {};
    }
    // The copy holds the same settings as the original, so it gets the owner-only access that
    // save() uses.
    QFile::setPermissions(chosen, QFile::ReadOwner | QFile::WriteOwner);
    return chosen;
}

void JsonFileUserDefaults::set(const QString& key, const QVariant& value) {
    const auto n = normalised(value);
    // A value with no storable form clears the key, so an earlier value does not linger under it.
    if (!n.isValid()) {
        remove(key);
        return;
    }
    m_values.insert(key, n);
    save();
}

void JsonFileUserDefaults::remove(const QString& key) {
    // Removing a key that is not there leaves the file unwritten.
    if (m_values.remove(key) > 0)
        save();
}

void JsonFileUserDefaults::save() {
    // The folder may not exist before the first save, and the write needs it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const auto result = writeFileAtomically(m_path, encode(m_values), 0600);
    m_lastError = result.error;
    // The change stays in m_values even when the write fails, so readers see it and the next
    // successful save includes it.
    if (!result) {
        Log::warning(
            "defaults",
            QStringLiteral("event=defaults_write_failed path=%1 reason=%2").arg(m_path, result.error));
        if (m_saveFailed)
            m_saveFailed(result.error);
    }
}

} // namespace hlv
