/*
 * Checks that stored settings keep their type, survive a reload from a JSON file and outlast
 * damage to that file. The usual path is to write through one store or put raw bytes on disk, then
 * build a JsonFileUserDefaults on the same path and look at what it loaded. Loading does more than
 * read: it rescues values from a damaged file, keeps a copy of the damaged bytes, writes the
 * rescued values back and clears leftovers of interrupted saves. Each file test works in its own
 * temporary folder, so no state passes between tests.
 */
#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace hlv;

namespace {

// The stored type is listed apart from the value because the two can differ: an int 42 comes back
// as LongLong, and a QStringList as a QVariantList.
struct TypedCase {
    const char* name;
    QVariant value;
    QMetaType::Type storedType;
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.name;
}

class UserDefaultsReload : public ::testing::TestWithParam<TypedCase> {};

TEST_P(UserDefaultsReload, KeepsTypeAndValueAcrossReload) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    {
        JsonFileUserDefaults defaults(path);
        defaults.set(QStringLiteral("k"), GetParam().value);
        EXPECT_TRUE(defaults.lastError().isEmpty()) << defaults.lastError().toStdString();
    }
    // The first store is already gone, so the value can only have come from the file.
    JsonFileUserDefaults reloaded(path);
    const QVariant v = reloaded.object(QStringLiteral("k"));
    // The type needs its own check because QVariant can call two numbers of different types equal,
    // such as 1 and 1.0.
    EXPECT_EQ(v.typeId(), GetParam().storedType);
    // The input is normalised first, since the store keeps its own form of a value, such as 64-bit
    // integers.
    EXPECT_EQ(v, UserDefaults::normalised(GetParam().value));
}

// The values sit where JSON could blur types. The negative number is -(2^53 + 1), which a double
// cannot hold, so integers must not pass through one. 1.0 must not turn into an integer, nor the
// text "42" into a number. The byte array is given its length of 7 because it starts with a zero
// byte, and its literal is split so that the "da" of "data" is not read as hex digits. The last
// map has a "data" key of its own and must not be mistaken for wrapped bytes.
INSTANTIATE_TEST_SUITE_P(
    Types, UserDefaultsReload,
    ::testing::Values(TypedCase{"boolFalse", QVariant(false), QMetaType::Bool},
                      TypedCase{"boolTrue", QVariant(true), QMetaType::Bool},
                      TypedCase{"int", QVariant(42), QMetaType::LongLong},
                      TypedCase{"negative", QVariant(qint64(-9007199254740993LL)), QMetaType::LongLong},
                      TypedCase{"integralDouble", QVariant(1.0), QMetaType::Double},
                      TypedCase{"double", QVariant(0.1), QMetaType::Double},
                      TypedCase{"stringFalse", QVariant(QStringLiteral("false")), QMetaType::QString},
                      TypedCase{"stringNumber", QVariant(QStringLiteral("42")), QMetaType::QString},
                      TypedCase{"unicode", QVariant(QStringLiteral("Copied — press ⌘V")), QMetaType::QString},
                      TypedCase{"data",
                                QVariant(QByteArray("\x00\x01\xff"
                                                    "data",
                                                    7)),
                                QMetaType::QByteArray},
                      TypedCase{"emptyData", QVariant(QByteArray()), QMetaType::QByteArray},
                      TypedCase{"array", QVariant(QVariantList{QStringLiteral("en"), 3, true, 2.5}),
                                QMetaType::QVariantList},
                      TypedCase{"stringList",
                                QVariant(QStringList{QStringLiteral("ru"), QStringLiteral("en")}),
                                QMetaType::QVariantList},
                      TypedCase{"dictionaryWithDataKey",
                                QVariant(QVariantMap{{QStringLiteral("data"), QStringLiteral("not base64")}}),
                                QMetaType::QVariantMap}),
    [](const auto& info) { return std::string(info.param.name); });

// Typed reads do not convert: the text "false" is no bool, and the integer 1 is neither a double
// nor a bool. One number in a list makes the whole read as a string array fail, instead of
// dropping that element.
TEST(UserDefaults, TypedReadsRefuseOtherTypes) {
    InMemoryUserDefaults d;
    d.set(QStringLiteral("b"), QStringLiteral("false"));
    d.set(QStringLiteral("n"), 1);
    EXPECT_FALSE(d.boolValue(QStringLiteral("b")).has_value());
    EXPECT_EQ(d.stringValue(QStringLiteral("b")), QStringLiteral("false"));
    EXPECT_FALSE(d.doubleValue(QStringLiteral("n")).has_value());
    EXPECT_FALSE(d.boolValue(QStringLiteral("n")).has_value());
    EXPECT_EQ(d.integerValue(QStringLiteral("n")), 1);
    d.set(QStringLiteral("mixed"), QVariantList{QStringLiteral("a"), 1});
    EXPECT_FALSE(d.stringArrayValue(QStringLiteral("mixed")).has_value());
    EXPECT_FALSE(d.object(QStringLiteral("absent")).isValid());
}

TEST(JsonFileUserDefaults, FileIsPrivateAndRemoveIsPersisted) {
    QTemporaryDir dir;
    // The "sub" folder does not exist yet, so saving has to create it.
    const QString path = dir.filePath(QStringLiteral("sub/defaults.json"));
    {
        JsonFileUserDefaults defaults(path);
        defaults.set(QStringLiteral("a"), 1);
        defaults.set(QStringLiteral("b"), 2);
        defaults.remove(QStringLiteral("a"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write, group and others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    JsonFileUserDefaults reloaded(path);
    EXPECT_FALSE(reloaded.contains(QStringLiteral("a")));
    EXPECT_EQ(reloaded.integerValue(QStringLiteral("b")), 2);
}

// A failed ASSERT_TRUE leaves only this helper, not the test that called it. The file is flushed
// and closed when f goes out of scope, so the bytes are on disk on return.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// A damaged file keeps every value that can be read, a copy of the damaged bytes is kept, and the
// readable values are written back so that the next start finds a whole file.
TEST(JsonFileUserDefaults, DamagedFileKeepsEveryReadableValue) {
    struct Case {
        const char* name;
        QByteArray bytes;
        // Kept and reset keys are written in sorted order. The test sorts the kept ones before
        // comparing, but resetKeys is compared as it comes, so its order matters: the file has k,
        // m, d and the result is d, k, m.
        QStringList kept;
        QStringList reset;
        bool restUnreadable;
    };
    // A member that can be parsed but not used lands in the reset list, and reading goes on behind
    // it. Text that breaks off ends the reading: in the third row "l" is lost as a whole, with its
    // complete "en", and it is not listed as reset because only restUnreadable reports it.
    const std::vector<Case> cases = {
        {"one null", R"({"a":true,"b":null,"c":"x"})", {"a", "c"}, {"b"}, false},
        {"bad wrappers",
         R"({"a":1,"k":{"data":"**"},"m":{"a":1,"b":2},"d":{"dictionary":{"x":null}}})",
         {"a"},
         {"d", "k", "m"},
         false},
        {"truncated inside an array", R"({"a":true,"c":"x","l":["en","r)", {"a", "c"}, {}, true},
        {"truncated after a member", "{\"a\":false,\n  \"c\": 2,", {"a", "c"}, {}, true},
        {"not json", "{not json", {}, {}, true},
        {"not an object", "[1,2]", {}, {}, true},
        {"trailing bytes", R"({"a":true}xyz)", {"a"}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        writeBytes(path, c.bytes);
        JsonFileUserDefaults defaults(path);
        QStringList keys = defaults.keys();
        keys.sort();
        EXPECT_EQ(keys, c.kept);
        ASSERT_TRUE(defaults.damage().has_value());
        EXPECT_EQ(defaults.damage()->resetKeys, c.reset);
        EXPECT_EQ(defaults.damage()->restUnreadable, c.restUnreadable);
        EXPECT_EQ(defaults.damage()->keptCopy, path + QStringLiteral(".corrupt-1"));
        EXPECT_EQ(readBytes(path + QStringLiteral(".corrupt-1")), c.bytes);

        // The first store is still alive here, so the repaired file must have been written while
        // loading, not on destruction.
        JsonFileUserDefaults reloaded(path);
        EXPECT_FALSE(reloaded.damage().has_value());
        QStringList reloadedKeys = reloaded.keys();
        reloadedKeys.sort();
        EXPECT_EQ(reloadedKeys, c.kept);
    }
}

TEST(JsonFileUserDefaults, EachDamagedCopyIsKeptUpToALimit) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    // Runs two rounds past the limit so that old copies have to make way. Each round leaves an
    // object cut off after its first member, from which n can still be read, and the number tells
    // the copies apart.
    for (int n = 1; n <= JsonFileUserDefaults::maximumDamagedCopies + 2; ++n) {
        writeBytes(path, QStringLiteral("{\"n\":%1,").arg(n).toUtf8());
        JsonFileUserDefaults defaults(path);
        ASSERT_TRUE(defaults.damage().has_value());
        EXPECT_EQ(readBytes(defaults.damage()->keptCopy), QStringLiteral("{\"n\":%1,").arg(n).toUtf8());
        EXPECT_EQ(defaults.integerValue(QStringLiteral("n")), n);
        // Distinct ages, whatever the file system's time resolution.
        QFile copy(defaults.damage()->keptCopy);
        ASSERT_TRUE(copy.open(QIODevice::ReadWrite));
        copy.setFileTime(QDateTime::fromSecsSinceEpoch(1000000 + n), QFileDevice::FileModificationTime);
    }
    const QStringList copies =
        QDir(dir.path()).entryList({QStringLiteral("defaults.json.corrupt*")}, QDir::Files, QDir::Name);
    ASSERT_EQ(copies.size(), JsonFileUserDefaults::maximumDamagedCopies);
    // The contents are compared as a set, so the test does not depend on which file name holds
    // which round.
    QSet<QByteArray> kept;
    for (const QString& name : copies)
        kept.insert(readBytes(dir.filePath(name)));
    // The newest ones stay.
    const int last = JsonFileUserDefaults::maximumDamagedCopies + 2;
    // With a limit of 3, for example, last would be 5 and the copies of rounds 5, 4 and 3 must be
    // there.
    for (int n = last; n > last - JsonFileUserDefaults::maximumDamagedCopies; --n)
        EXPECT_TRUE(kept.contains(QStringLiteral("{\"n\":%1,").arg(n).toUtf8())) << n;
}

TEST(JsonFileUserDefaults, CopiesLeftByAnInterruptedSaveAreRemovedAtLoad) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    writeBytes(path, R"({"a":true})");
    writeBytes(path + QStringLiteral(".tmp-00000000000000ab"), R"({"a":true,"secret":"x"})");
    // A leftover with the same ending but belonging to another file; the clean-up must go by the
    // full name of its own file and leave this one alone.
    writeBytes(dir.filePath(QStringLiteral("other.json.tmp-00000000000000ab")), "{}");
    JsonFileUserDefaults defaults(path);
    EXPECT_EQ(defaults.boolValue(QStringLiteral("a")), true);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp-00000000000000ab")));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("other.json.tmp-00000000000000ab"))));
}

// A regular file where the folder should be stops every save, also for root.
TEST(JsonFileUserDefaults, ASaveThatFailsIsReportedWithItsReason) {
    QTemporaryDir dir;
    writeBytes(dir.filePath(QStringLiteral("halvane")), "not a folder");
    JsonFileUserDefaults defaults(dir.filePath(QStringLiteral("halvane/defaults.json")));
    QStringList reasons;
    defaults.setSaveFailureHandler([&](const QString& reason) { reasons.append(reason); });
    defaults.set(QStringLiteral("a"), true);
    defaults.set(QStringLiteral("b"), true);
    // Every failed set() reports once, so two calls give two reasons.
    ASSERT_EQ(reasons.size(), 2);
    EXPECT_FALSE(reasons.first().isEmpty());
    // The value stays readable in memory although it never reached the disk.
    EXPECT_EQ(defaults.boolValue(QStringLiteral("a")), true);
}

} // namespace
