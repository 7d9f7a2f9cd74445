#include "HLVPlatform/Defaults/JsonFileUserDefaults.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace hlv;

namespace {

struct TypedCase {
    const char* name;
    QVariant value;
    QMetaType::Type storedType;
};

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
    JsonFileUserDefaults reloaded(path);
    const QVariant v = reloaded.object(QStringLiteral("k"));
    EXPECT_EQ(v.typeId(), GetParam().storedType);
    EXPECT_EQ(v, UserDefaults::normalised(GetParam().value));
}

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
    const QString path = dir.filePath(QStringLiteral("sub/defaults.json"));
    {
        JsonFileUserDefaults defaults(path);
        defaults.set(QStringLiteral("a"), 1);
        defaults.set(QStringLiteral("b"), 2);
        defaults.remove(QStringLiteral("a"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    JsonFileUserDefaults reloaded(path);
    EXPECT_FALSE(reloaded.contains(QStringLiteral("a")));
    EXPECT_EQ(reloaded.integerValue(QStringLiteral("b")), 2);
}

TEST(JsonFileUserDefaults, UnreadableFileIsMovedAsideNotOverwritten) {
    for (const QByteArray& bad :
         {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray(R"({"k":{"data":"**"}})"),
          QByteArray(R"({"k":{"a":1,"b":2}})")}) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bad);
        f.close();
        JsonFileUserDefaults defaults(path);
        EXPECT_FALSE(defaults.lastError().isEmpty()) << bad.toStdString();
        EXPECT_TRUE(defaults.keys().isEmpty());
        QFile aside(path + QStringLiteral(".corrupt"));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bad);
        defaults.set(QStringLiteral("x"), true);
        EXPECT_TRUE(JsonFileUserDefaults(path).boolValue(QStringLiteral("x")).value_or(false));
    }
}

} // namespace
