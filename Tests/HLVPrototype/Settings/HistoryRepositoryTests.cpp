/*
 * Checks the dictation history: its dates, its JSON form, and the repository that keeps the list
 * in memory and stores it in a sealed file whose key lies in a key store. The fixture gives each
 * test a temporary folder and an in-memory key store, whose failures and key counts the tests set
 * and read, and opens the file separately to see what was really written. Tests without a worker
 * can look at the disk straight after a call. The later ones add a storage worker and a gated key
 * store to hold a call open and watch the main loop and a quit.
 */
#include "GatedKeyStore.h"
#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Settings/HistoryRepository.h"
#include "HLVPrototype/Settings/InMemoryEncryptionKeyStore.h"
#include "HLVPrototype/Settings/SecureLocalFile.h"
#include "HLVPrototype/Settings/StorageWorker.h"
#include "TestSupport/TestHelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace hlv;

namespace {

// Pads the number to twelve decimal digits, so uuid(1) ends in 000000000001. The fixed part keeps
// the shape of a UUID, which decodeHistory insists on.
QString uuid(int n) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// createdAt counts seconds from the start of 2001, so small numbers such as 100 and 200 are valid,
// very old dates that are easy to order. Without parts the entry has no unrecognizedParts value.
HistoryEntry entry(int n, double createdAt, std::optional<qint64> parts = std::nullopt) {
    return HistoryEntry{uuid(n),
                        createdAt,
                        QStringLiteral("text %1").arg(n),
                        QStringLiteral("parakeet"),
                        QStringLiteral("English"),
                        parts};
}

QStringList idsOf(const QList<HistoryEntry>& entries) {
    QStringList ids;
    for (const HistoryEntry& e : entries)
        ids.append(e.id);
    return ids;
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// A fixed time in UTC, so that the retention limits do not depend on the clock or the time zone of
// the machine.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

class HistoryRepositoryTest : public ::testing::Test {
public:
    // Uses the key store held by the fixture at the time of the call; tests that replace the store
    // must do so before making the repository.
    std::unique_ptr<HistoryRepository> makeRepository() {
        return std::make_unique<HistoryRepository>(file, store);
    }

    // The history as stored on disk, opened with the same key store.
    std::optional<QList<HistoryEntry>> onDisk() {
        // Gives no value both when the read fails and when there is no content, so tests
        // dereference the result where a readable file is expected.
        const auto read = SecureLocalFile(file, {}, store).read();
        if (!read || !read.value())
            return std::nullopt;
        return decodeHistory(*read.value());
    }
    void storeOnDisk(const QList<HistoryEntry>& entries) { storeRaw(encodeHistory(entries)); }
    // Seals bytes that need not be a valid history, for the tests of unreadable content. It
    // returns void because ASSERT_TRUE can be used in void functions alone; a failure leaves this
    // helper, not the calling test.
    void storeRaw(const QByteArray& plaintext) {
        ASSERT_TRUE(SecureLocalFile(file, {}, store).write(plaintext));
    }

    // Must stay declared before the path, whose initialiser calls it; the folder is removed with
    // the fixture.
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("HLV/history.sealed"));
    std::shared_ptr<InMemoryEncryptionKeyStore> store = std::make_shared<InMemoryEncryptionKeyStore>();
};

// The start of 2001 lies 978307200 seconds after the Unix epoch, hence the negative value for
// 1970. One day and half a second is 86400.5, which a double holds exactly, so plain equality
// works in both directions.
TEST(HistoryDates, ReferenceDateIsTheStartOf2001) {
    EXPECT_EQ(secondsSinceReferenceDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0.0);
    EXPECT_EQ(secondsSinceReferenceDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)), -978307200.0);
    EXPECT_EQ(secondsSinceReferenceDate(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC)), 86400.5);
    EXPECT_EQ(dateFromReferenceSeconds(86400.5), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
}

TEST(HistoryDates, WallClockReadingsBecomeDatesToTheMillisecond) {
    using namespace std::chrono;
    const system_clock::time_point reference{seconds(978307200)};
    EXPECT_EQ(dateFromWallClock(reference), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // 86400500 ms and 999 µs become 00:00:00.500 on the next day: the rest below a millisecond is
    // cut off, not rounded up to .501.
    EXPECT_EQ(dateFromWallClock(reference + milliseconds(86400500) + microseconds(999)),
              QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
    // One microsecond before the epoch becomes -1 ms. Rounding goes down to the earlier
    // millisecond, where cutting towards zero would give 0.
    EXPECT_EQ(dateFromWallClock(system_clock::time_point{} - microseconds(1)),
              QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC));
}

TEST(HistoryCoding, EntriesAreWrittenAsTheFileFormatExpects) {
    const QByteArray json = encodeHistory({entry(2, 800000000.25, 3), entry(1, 700000000)});
    EXPECT_FALSE(json.contains('\n'));
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    ASSERT_EQ(array.size(), 2);
    const QJsonObject first = array[0].toObject();
    // QJsonObject returns its keys sorted, so this checks which keys exist and not the order in
    // which they were written.
    EXPECT_EQ(first.keys(),
              (QStringList{"createdAt", "id", "language", "providerID", "text", "unrecognizedParts"}));
    EXPECT_EQ(first["id"].toString(), uuid(2));
    EXPECT_EQ(first["createdAt"].toDouble(), 800000000.25);
    EXPECT_EQ(first["unrecognizedParts"].toInt(), 3);
    EXPECT_EQ(first["language"].toString(), "English");
    // A missing count is left out of the JSON rather than written as null, although decoding
    // accepts null as well.
    EXPECT_FALSE(array[1].toObject().contains("unrecognizedParts"));
    EXPECT_EQ(decodeHistory(json), (QList<HistoryEntry>{entry(2, 800000000.25, 3), entry(1, 700000000)}));
}

TEST(HistoryCoding, DecodingTable) {
    // The closing brace is left off on purpose, so that a row can add further keys before it
    // closes the object.
    const QByteArray good =
        R"({"id":"00000000-0000-4000-8000-000000000001","createdAt":5,"text":"t","providerID":"p","language":"English")";
    struct Case {
        const char* name;
        QByteArray json;
        bool ok;
    };
    // Unknown keys and a null unrecognizedParts are accepted. A missing field, a wrong type, a
    // fraction for the count or an id that is no UUID makes decoding fail instead of giving a
    // partly filled entry.
    const Case cases[] = {
        {"empty array", "[]", true},
        {"minimal entry", "[" + good + "}]", true},
        {"lower-case id",
         R"([{"id":"abcdef00-0000-4000-8000-000000000001","createdAt":5,"text":"t","providerID":"p","language":"x"}])",
         true},
        {"parts null", "[" + good + ",\"unrecognizedParts\":null}]", true},
        {"parts integer", "[" + good + ",\"unrecognizedParts\":2}]", true},
        {"extra key", "[" + good + ",\"extra\":true}]", true},
        {"parts fraction", "[" + good + ",\"unrecognizedParts\":1.5}]", false},
        {"parts string", "[" + good + ",\"unrecognizedParts\":\"2\"}]", false},
        {"missing language",
         R"([{"id":"00000000-0000-4000-8000-000000000001","createdAt":5,"text":"t","providerID":"p"}])",
         false},
        {"missing createdAt",
         R"([{"id":"00000000-0000-4000-8000-000000000001","text":"t","providerID":"p","language":"x"}])",
         false},
        {"createdAt text",
         R"([{"id":"00000000-0000-4000-8000-000000000001","createdAt":"2001-01-01","text":"t","providerID":"p","language":"x"}])",
         false},
        {"id not a UUID", R"([{"id":"1","createdAt":5,"text":"t","providerID":"p","language":"x"}])", false},
        {"text number",
         R"([{"id":"00000000-0000-4000-8000-000000000001","createdAt":5,"text":5,"providerID":"p","language":"x"}])",
         false},
        {"object not array", good + "}", false},
        {"array of numbers", "[1]", false},
        {"not JSON", "history", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeHistory(c.json);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    }
    // These checks pick rows by position: 2 is the lower-case id, 3 the null count and 4 the
    // integer count. A row inserted before them shifts the numbers. The lower-case id comes back
    // in capitals.
    EXPECT_EQ(decodeHistory(cases[2].json)->first().id, "ABCDEF00-0000-4000-8000-000000000001");
    EXPECT_FALSE(decodeHistory(cases[3].json)->first().unrecognizedParts.has_value());
    EXPECT_EQ(decodeHistory(cases[4].json)->first().unrecognizedParts, 2);
}

// A load that finds no file counts as a successful load of an empty list. The next save therefore
// writes the list in memory as it is, and entry 9, stored behind the repository's back, is
// replaced rather than merged.
TEST_F(HistoryRepositoryTest, AbsentFileStartsEmptyAndTheFirstSaveDoesNotMerge) {
    auto repository = makeRepository();
    EXPECT_TRUE(repository->entries().isEmpty());
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    EXPECT_FALSE(QFileInfo::exists(file));
    storeOnDisk({entry(9, 100)}); // appears after a load that found nothing
    repository->add(entry(1, 200));
    EXPECT_EQ(idsOf(repository->entries()), QStringList{uuid(1)});
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(1)});
}

// decodeHistory refuses empty bytes, yet a file of zero length counts as an empty history: the
// status is available and the next save goes through.
TEST_F(HistoryRepositoryTest, AnEmptyHistoryFileIsAnEmptyHistoryThatSavesAgain) {
    QDir().mkpath(QFileInfo(file).path());
    QFile empty(file);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    auto repository = makeRepository();
    EXPECT_TRUE(repository->entries().isEmpty());
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    repository->add(entry(1, 200));
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(1)});
}

// A save killed just before its rename leaves a sealed copy whose key is still stored: the
// start, a clear (also the one of turning history off) and a prune that removes something each
// take it away together with its key.
TEST_F(HistoryRepositoryTest, CopiesLeftByAnInterruptedSaveGoWithTheirKeys) {
    const QString leftover = file + QStringLiteral(".tmp-00000000000000ab");
    const std::vector<std::pair<const char*, std::function<void(HistoryRepository&)>>> cases = {
        {"start", [](HistoryRepository&) {}},
        {"delete all", [](HistoryRepository& r) { r.deleteAll(); }},
        {"prune", [](HistoryRepository& r) { r.prune(HistoryRetention::oneDay, kNow); }},
    };
    for (const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        // Entry 2 dates from kNow and entry 1 from early 2001, so a one-day prune keeps the first
        // and has something to remove.
        storeOnDisk({entry(2, secondsSinceReferenceDate(kNow)), entry(1, 100)});
        ASSERT_TRUE(SecureLocalFile(leftover, {}, store).write(encodeHistory({entry(3, 300)})));
        // The second copy has a name the repository does not clean up. Since the file itself
        // survives, a later failure to open it shows that the key has gone, not merely the
        // leftover.
        const QString kept = dir.filePath(QStringLiteral("copy.sealed"));
        QFile::remove(kept);
        ASSERT_TRUE(QFile::copy(leftover, kept));
        // Makes sure the copy opens beforehand; without this the failed read at the end would
        // prove nothing.
        ASSERT_TRUE(SecureLocalFile(kept, {}, store).read());

        auto repository = makeRepository();
        action(*repository);
        EXPECT_FALSE(QFileInfo::exists(leftover));
        EXPECT_FALSE(SecureLocalFile(kept, {}, store).read()) << "the copy still opens";
        // One key belongs to the history file if it still exists. After the clear neither the file
        // nor a key may remain.
        EXPECT_EQ(store->keys().size(), QFileInfo::exists(file) ? 1 : 0);
        // The repository goes first, then its file and the keys, so that the next round starts
        // from an empty folder and store.
        repository.reset();
        QFile::remove(file);
        store->clear();
    }
}

// The stored order is deliberately oldest first. Loading keeps it, and add puts the new entry in
// front without sorting the others, which gives 3, 1, 2.
TEST_F(HistoryRepositoryTest, StoredEntriesLoadInStoredOrderAndStayNewestFirstOnAdd) {
    storeOnDisk({entry(1, 100), entry(2, 300)});
    auto repository = makeRepository();
    EXPECT_EQ(idsOf(repository->entries()), (QStringList{uuid(1), uuid(2)})) << "not re-sorted";
    QSignalSpy changed(repository.get(), &HistoryRepository::entriesChanged);
    repository->add(entry(3, 400, 2));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(3), uuid(1), uuid(2)}));
    EXPECT_EQ(onDisk()->first().unrecognizedParts, 2);
}

TEST_F(HistoryRepositoryTest, TheOldestEntriesGoWhenTheFileWouldPassTheSealedFileLimit) {
    // Three long dictations together pass the limit of a sealed file; two fit.
    const auto longEntry = [](int n, double createdAt) {
        HistoryEntry e = entry(n, createdAt);
        // 17 MiB of ASCII letters per entry: two entries make 34 MiB, three make 51 MiB, and the
        // limit lies between these sizes.
        e.text = QString(17 * 1024 * 1024, QChar(u'a' + n));
        return e;
    };
    storeOnDisk({longEntry(1, 100), longEntry(2, 300)}); // stored oldest first
    QStringList records;
    // The sink writes into a local list by reference, so it has to be taken out again before the
    // test ends.
    Log::setSinkForTesting([&](const QString&, QtMsgType, const QString& record) { records << record; });
    auto repository = makeRepository();
    repository->add(longEntry(3, 400));
    Log::setSinkForTesting(nullptr);

    // After the add the list is 3, 1, 2. Dropping from the end would lose entry 2; the expected
    // result shows that the entry is chosen by its date.
    EXPECT_EQ(idsOf(repository->entries()), (QStringList{uuid(3), uuid(2)}))
        << "the oldest went, not the last";
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    // The space after dropped=1 belongs to the pattern, so that a count such as 10 does not match.
    EXPECT_EQ(records.filter(QStringLiteral("event=history_trimmed dropped=1 ")).size(), 1)
        << records.join('\n').toStdString();
    EXPECT_LE(QFileInfo(file).size(), SecureLocalFile::maximumFileBytes);
    // The next start reads it back.
    repository.reset();
    auto reopened = makeRepository();
    EXPECT_EQ(reopened->storageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(idsOf(reopened->entries()), (QStringList{uuid(3), uuid(2)}));
}

// The plain file lies in the default data folder of a temporary home. Passing no path makes the
// repository use that folder, seal the old list in its stored order and remove the readable file.
TEST_F(HistoryRepositoryTest, LegacyPlaintextHistoryIsSealedAtStartUp) {
    test::TemporaryHome home;
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/HLV");
    QDir().mkpath(folder);
    QFile legacy(folder + QStringLiteral("/history.json"));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write(encodeHistory({entry(1, 100), entry(2, 300)}));
    legacy.close();

    HistoryRepository repository(std::nullopt, store);
    EXPECT_EQ(idsOf(repository.entries()), (QStringList{uuid(1), uuid(2)}));
    EXPECT_EQ(repository.storageStatus(), SecureStorageStatus::available);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/history.json")));
    const QString sealed = folder + QStringLiteral("/history.sealed");
    // The length is given because the marker ends in a zero byte, at which a plain C string would
    // stop.
    EXPECT_TRUE(readBytes(sealed).startsWith(QByteArray("HLVENC1\0", 8)));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sealed).constData(), &st), 0);
    // Read and write for the owner alone, as the history holds what the user dictated.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After a failed load the repository cannot know what the file holds, so the next save reads it
// again and joins both lists. Where an id is in both, the copy in memory wins. The times 300, 200
// (memory), 200 (disk) and 100 then give the order 2, 5, 7, 1.
TEST_F(HistoryRepositoryTest, FailedLoadThenReadableFileMergesTheUnionNewestFirst) {
    HistoryEntry sameIdOnDisk = entry(5, 50);
    sameIdOnDisk.text = QStringLiteral("disk copy");
    storeOnDisk({entry(2, 300), sameIdOnDisk, entry(1, 100), entry(7, 200)});
    store->lookupFailure = -25308;
    auto repository = makeRepository();
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    EXPECT_TRUE(repository->entries().isEmpty());

    store->lookupFailure.reset();
    QSignalSpy status(repository.get(), &HistoryRepository::storageStatusChanged);
    HistoryEntry fresh = entry(5, 200);
    fresh.text = QStringLiteral("memory copy");
    repository->add(fresh);
    // Equal times keep the in-memory entry before the disk one.
    const QStringList expected{uuid(2), uuid(5), uuid(7), uuid(1)};
    EXPECT_EQ(idsOf(repository->entries()), expected);
    EXPECT_EQ(repository->entries()[1].text, "memory copy");
    EXPECT_EQ(idsOf(*onDisk()), expected);
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    // A single change, from unavailable to available; the merge reports no state in between.
    EXPECT_EQ(status.count(), 1);

    // Loaded now: the next save writes the list directly.
    storeOnDisk({entry(8, 1000)});
    repository->add(entry(9, 500));
    // Entry 8 was put on disk after the merge and is gone again, which shows that the repository
    // no longer reads before it writes.
    EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(9), uuid(2), uuid(5), uuid(7), uuid(1)}));
}

// Whatever makes the file unreadable, its bytes must stay as they are, since a save would replace
// a history that might become readable again. New entries live in memory meanwhile.
TEST_F(HistoryRepositoryTest, NothingIsWrittenWhileTheFileStaysUnreadable) {
    struct Case {
        const char* name;
        std::function<void(HistoryRepositoryTest&)> damage;
    };
    const Case cases[] = {
        {"key store fails", [](HistoryRepositoryTest& t) { t.store->lookupFailure = -25308; }},
        {"key lost", [](HistoryRepositoryTest& t) { t.store->clear(); }},
        {"not a history", [](HistoryRepositoryTest& t) { t.storeRaw("{\"not\":\"a list\"}"); }},
        {"entry lacks language",
         [](HistoryRepositoryTest& t) {
             t.storeRaw(
                 R"([{"id":"00000000-0000-4000-8000-000000000001","createdAt":5,"text":"t","providerID":"p"}])");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store in each round keeps the failure or the lost key of the previous row from
        // affecting this one.
        store = std::make_shared<InMemoryEncryptionKeyStore>();
        storeOnDisk({entry(1, 100)});
        c.damage(*this);
        // The sealed bytes are compared, not the entries, because in these cases the file cannot
        // be opened and decoded. A save makes a new key, so even the same list would be written as
        // different bytes.
        const QByteArray before = readBytes(file);
        auto repository = makeRepository();
        EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
        EXPECT_TRUE(repository->entries().isEmpty());
        repository->add(entry(2, 200));
        EXPECT_EQ(idsOf(repository->entries()), QStringList{uuid(2)}) << "the added entry stays visible";
        EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
        // Deleting asks for a save as well, so this is a second attempt that must leave the file
        // alone.
        repository->deleteEntry(uuid(2));
        EXPECT_EQ(readBytes(file), before);
    }
}

TEST_F(HistoryRepositoryTest, FailedSaveKeepsTheEntryAndRecoversOnTheNextSave) {
    auto repository = makeRepository();
    // A save needs a new key, so a store that cannot create one makes the write fail while loading
    // is unaffected.
    store->createFailure = -25291;
    repository->add(entry(1, 100));
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    EXPECT_EQ(repository->entries().size(), 1);
    store->createFailure.reset();
    repository->add(entry(2, 200));
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    // The entry whose save failed stayed in the list and is written together with the next one.
    EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(2), uuid(1)}));
}

TEST_F(HistoryRepositoryTest, DeleteRemovesEveryMatchAndAlwaysSaves) {
    storeOnDisk({entry(3, 300), entry(1, 200), entry(2, 150), entry(1, 100)});
    auto repository = makeRepository();
    // Each save creates a key, so the number of keys created serves as a count of the writes.
    const int writes = store->createCount;
    repository->deleteEntry(uuid(1).toLower());
    EXPECT_EQ(idsOf(repository->entries()), (QStringList{uuid(3), uuid(2)}));
    EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(3), uuid(2)}));
    repository->deleteEntry(uuid(42));
    // Two writes for two calls: deleting an id that is not in the list saves too.
    EXPECT_EQ(store->createCount, writes + 2);
}

// The key is deleted along with the file, so a copy of the old file could no longer be opened. The
// next save uses a new key, and it is the only one left in the store.
TEST_F(HistoryRepositoryTest, DeleteAllErasesFileAndKeyAndStartsAfresh) {
    storeOnDisk({entry(1, 100)});
    const QString oldKey = store->keys().firstKey();
    auto repository = makeRepository();
    repository->deleteAll();
    EXPECT_TRUE(repository->entries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(store->contains(oldKey));
    repository->add(entry(2, 200));
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(2)});
    EXPECT_EQ(store->keys().size(), 1);
    EXPECT_NE(store->keys().firstKey(), oldKey);
}

TEST_F(HistoryRepositoryTest, DeleteAllRemovesAnUnreadableFileSoSavingWorksAgain) {
    storeOnDisk({entry(1, 100)});
    // Losing the keys makes the file unreadable for good. A clear does not need to read it, and so
    // it is the way back to a working history.
    store->clear();
    auto repository = makeRepository();
    ASSERT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    repository->deleteAll();
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    repository->add(entry(2, 200));
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(2)});
}

// The key has to go before the file. If the store refuses, the file stays, the list in memory is
// emptied all the same, and the repository remembers that a clear is owed. Until it succeeds no
// save may run, or the merge with the old file would bring the cleared entries back.
TEST_F(HistoryRepositoryTest, FailedClearKeepsTheFileAndIsFinishedBeforeTheNextSave) {
    storeOnDisk({entry(1, 100)});
    const QByteArray sealed = readBytes(file);
    const QString oldKey = store->keys().firstKey();
    auto repository = makeRepository();
    store->deleteFailure = -25308; // the keychain is locked
    repository->deleteAll();
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    EXPECT_TRUE(repository->entries().isEmpty());
    EXPECT_EQ(readBytes(file), sealed) << "no file is removed while its key stays";
    // Still locked: the next save writes nothing.
    repository->add(entry(2, 200));
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    EXPECT_EQ(readBytes(file), sealed);
    // Unlocked: the clear is finished first, so the cleared entry does not come back.
    store->deleteFailure.reset();
    repository->add(entry(3, 300));
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    // Entry 2 was added while the store was locked and waited in memory. It is written with entry
    // 3, while entry 1 from before the clear stays away.
    EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(3), uuid(2)}));
    EXPECT_FALSE(store->contains(oldKey));
}

// An entry exactly as old as the interval stays and one a millisecond older goes. For five
// minutes, with now at 794059200, entry 2 at 794058900 is kept and entry 3 at 794058899.999 is
// removed.
TEST_F(HistoryRepositoryTest, PruneKeepsEntriesAtTheCutOffForEveryRetention) {
    const double now = secondsSinceReferenceDate(kNow);
    struct Case {
        HistoryRetention retention;
        double interval;
    };
    // The intervals are plain seconds: a month counts as 30 days (2592000) and three months as 90
    // days (7776000), whatever the calendar says.
    const Case cases[] = {{HistoryRetention::fiveMinutes, 300},
                          {HistoryRetention::oneDay, 86400},
                          {HistoryRetention::oneWeek, 604800},
                          {HistoryRetention::oneMonth, 2592000},
                          {HistoryRetention::threeMonths, 7776000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.retention).toStdString());
        store = std::make_shared<InMemoryEncryptionKeyStore>();
        storeOnDisk({entry(1, now), entry(2, now - c.interval), entry(3, now - c.interval - 0.001),
                     entry(4, now - 10 * c.interval)});
        auto repository = makeRepository();
        const int writes = store->createCount;
        repository->prune(c.retention, kNow);
        EXPECT_EQ(idsOf(repository->entries()), (QStringList{uuid(1), uuid(2)}));
        EXPECT_EQ(idsOf(*onDisk()), (QStringList{uuid(1), uuid(2)}));
        // Both removals share one save. The second prune finds nothing to remove and must not
        // rewrite the file.
        EXPECT_EQ(store->createCount, writes + 1);
        repository->prune(c.retention, kNow);
        EXPECT_EQ(store->createCount, writes + 1) << "nothing removed, nothing written";
    }
}

TEST_F(HistoryRepositoryTest, PruningForeverChangesNothing) {
    // A billion seconds before 2001 is in 1969, older than the other retentions would keep.
    storeOnDisk({entry(1, -1e9)});
    auto repository = makeRepository();
    const int writes = store->createCount;
    repository->prune(HistoryRetention::forever, kNow);
    EXPECT_EQ(repository->entries().size(), 1);
    EXPECT_EQ(store->createCount, writes);
}

TEST_F(HistoryRepositoryTest, PruneThatRemovesNothingLeavesTheStatus) {
    // The failure can be set before the file is stored, because writing creates a key and does not
    // look one up. The repository's load then meets it.
    store->lookupFailure = -25308;
    storeOnDisk({});
    auto repository = makeRepository();
    ASSERT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
    // The list is empty, so nothing is removed and no save is tried. The status therefore still
    // reports the failed load and is not set to available without a successful access.
    repository->prune(HistoryRetention::fiveMinutes, kNow);
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::unavailable);
}

} // namespace

namespace {

constexpr qint32 kKeyringRefused = -25293;

} // namespace

// Switching history off while the keyring refuses to delete the key: the clear is remembered, its
// entries never come back at a later start, and the first start whose keyring agrees finishes it.
TEST_F(HistoryRepositoryTest, AClearTheKeyringRefusedIsFinishedAtALaterStartAndNeverUndone) {
    // Stands for the settings that survive a restart. It is passed as a plain pointer and so must
    // outlive the repositories made below.
    InMemoryUserDefaults defaults;
    const QString flag = QString::fromLatin1(HistoryRepository::erasePendingKey);
    storeOnDisk({entry(1, 100), entry(2, 200)});
    {
        HistoryRepository repository(file, store, &defaults);
        ASSERT_EQ(repository.entries().size(), 2);
        EXPECT_FALSE(repository.eraseIncomplete());
        QSignalSpy incomplete(&repository, &HistoryRepository::eraseIncompleteChanged);
        store->deleteFailure = kKeyringRefused;
        repository.deleteAll();
        EXPECT_TRUE(repository.entries().isEmpty());
        EXPECT_TRUE(repository.eraseIncomplete());
        // The list empties at once, while the unfinished clear is reported apart from it, so the
        // user can be told that the stored file is still there.
        EXPECT_EQ(incomplete.count(), 1);
        // The flag is what carries the clear over to the next start; the file alone looks like an
        // ordinary history.
        EXPECT_EQ(defaults.boolValue(flag), std::optional<bool>(true));
        EXPECT_TRUE(QFileInfo::exists(file));
    }
    // Started again with the keyring still refusing: nothing of the old list shows.
    {
        HistoryRepository repository(file, store, &defaults);
        // The key can still be looked up here, as just its deletion is refused. The list stays
        // empty because the flag makes the start try the clear instead of showing the file.
        EXPECT_TRUE(repository.entries().isEmpty());
        EXPECT_TRUE(repository.eraseIncomplete());
        EXPECT_EQ(repository.storageStatus(), SecureStorageStatus::unavailable);
        EXPECT_EQ(defaults.boolValue(flag), std::optional<bool>(true));
    }
    // The keyring agrees: the file and its key go, and the flag with them.
    store->deleteFailure.reset();
    {
        HistoryRepository repository(file, store, &defaults);
        EXPECT_TRUE(repository.entries().isEmpty());
        EXPECT_FALSE(repository.eraseIncomplete());
        EXPECT_EQ(repository.storageStatus(), SecureStorageStatus::available);
        EXPECT_FALSE(QFileInfo::exists(file));
        EXPECT_TRUE(store->keys().isEmpty());
        // The flag is removed rather than set to false, so no trace of the clear stays in the
        // settings.
        EXPECT_FALSE(defaults.object(flag).isValid());
        repository.add(entry(3, 300));
    }
    // A finished clear is not repeated: what was saved after it stays.
    HistoryRepository repository(file, store, &defaults);
    // Had the flag survived, this start would have erased entry 3 along with the old history.
    EXPECT_EQ(idsOf(repository.entries()), QStringList{uuid(3)});
}

TEST_F(HistoryRepositoryTest, AClearThatWorksAtOnceLeavesNoFlagBehind) {
    InMemoryUserDefaults defaults;
    storeOnDisk({entry(1, 100)});
    {
        HistoryRepository repository(file, store, &defaults);
        repository.deleteAll();
        EXPECT_FALSE(repository.eraseIncomplete());
        repository.add(entry(2, 200));
    }
    // Checked after a later save as well, and the next start below must load that save instead of
    // clearing it.
    EXPECT_FALSE(defaults.object(QString::fromLatin1(HistoryRepository::erasePendingKey)).isValid());
    HistoryRepository repository(file, store, &defaults);
    EXPECT_EQ(idsOf(repository.entries()), QStringList{uuid(2)});
}

TEST_F(HistoryRepositoryTest, TheMainLoopRunsOnWhileTheKeyringWaitsForTheUser) {
    storeOnDisk({entry(1, 100)});
    InMemoryUserDefaults defaults;
    // Wraps the fixture's store, so the test can still open the file through the inner store
    // without passing the gate.
    auto gated = std::make_shared<test::GatedKeyStore>(store);
    auto worker = std::make_shared<SerialStorageWorker>();
    // With a worker the load runs on another thread, and its result reaches the repository through
    // the event loop. The test therefore has to pump the loop before it looks at the outcome.
    auto repository = std::make_unique<HistoryRepository>(file, gated, &defaults, worker);

    // The start-up read waits in the keyring; the construction has returned all the same.
    ASSERT_TRUE(test::pumpUntil([&] { return gated->waiting == 1; }));
    // The gate stores the thread before it raises the waiting count, so the id may be read once
    // the count has been seen.
    EXPECT_NE(gated->callingThread, std::this_thread::get_id());
    EXPECT_TRUE(repository->isBusy());
    EXPECT_TRUE(repository->entries().isEmpty());
    // The tab shows the wait.
    EXPECT_TRUE(test::pumpUntil(
        [&] { return repository->storageStatus() == SecureStorageStatus::waitingForUnlock; }));
    // A timer that fires shows that the main loop is turning while the worker thread is held in
    // the key store.
    bool timerRan = false;
    QTimer::singleShot(0, [&timerRan] { timerRan = true; });
    EXPECT_TRUE(test::pumpUntil([&] { return timerRan; }));
    // A dictation finished meanwhile shows at once.
    repository->add(entry(2, 200));
    EXPECT_EQ(idsOf(repository->entries()), QStringList{uuid(2)});
    // Still one call: the save of entry 2 queues behind the waiting read, as the worker does one
    // job at a time.
    EXPECT_EQ(gated->waiting, 1);

    // The gate stays open from here on, so the save and the clear that follow pass without
    // waiting.
    gated->open();
    ASSERT_TRUE(test::pumpUntil([&] { return !repository->isBusy(); }));
    EXPECT_FALSE(gated->gaveWay);
    const QStringList expected{uuid(2), uuid(1)};
    // The read had not finished when entry 2 was added, so its result is merged with the list in
    // memory: 200 comes before 100.
    EXPECT_EQ(idsOf(repository->entries()), expected);
    EXPECT_EQ(repository->storageStatus(), SecureStorageStatus::available);
    EXPECT_EQ(idsOf(*onDisk()), expected);

    // A clear given just before the app goes still ends before it has gone, and says so.
    repository->deleteAll();
    // Destroying the repository waits for the queued clear. The checks below follow without
    // pumping the loop.
    repository.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(defaults.object(QString::fromLatin1(HistoryRepository::erasePendingKey)).isValid());
}

// A quit while the keyring waits for the user (its unlock prompt left open) does not wait with
// it: the call is given up, the history left as it was stored, and the log says what was lost.
TEST_F(HistoryRepositoryTest, AQuitDuringAKeyringPromptGivesUpTheWaitingSaveAndLogsIt) {
    storeOnDisk({entry(1, 100)});
    InMemoryUserDefaults defaults;
    auto gated = std::make_shared<test::GatedKeyStore>(store);
    auto worker = std::make_shared<SerialStorageWorker>();
    auto repository = std::make_unique<HistoryRepository>(file, gated, &defaults, worker);
    ASSERT_TRUE(test::pumpUntil([&] { return gated->waiting == 1; }));
    // This save is queued behind the start-up read, which is still held at the gate.
    repository->add(entry(2, 200));
    QStringList records;
    Log::setSinkForTesting([&](const QString&, QtMsgType, const QString& record) { records << record; });

    QElapsedTimer clock;
    clock.start();
    int giveUps = 0;
    // The worker gets 100 ms to finish. After that it calls the function, which dismisses the
    // prompt so that the waiting call returns with an error, and it reports false because work was
    // lost.
    EXPECT_FALSE(worker->finishForQuit(std::chrono::milliseconds(100), [&] {
        ++giveUps;
        gated->dismiss();
    }));
    repository.reset();
    Log::setSinkForTesting(nullptr);
    // Five seconds is well below the 30 seconds after which the gate gives way by itself, so a
    // pass means that the quit ended the wait.
    EXPECT_LT(clock.elapsed(), 5'000);
    EXPECT_FALSE(gated->gaveWay);
    EXPECT_EQ(giveUps, 1);
    // Exactly one record, for the add. The interrupted read changed nothing and is not reported as
    // lost.
    EXPECT_EQ(records.filter(QStringLiteral("event=not_saved")),
              QStringList{QStringLiteral("event=not_saved operation=add reason=quit_during_keyring_wait")});
    // Read through the ungated store: the file holds the old entry, neither emptied nor half
    // written.
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(1)});
}

TEST_F(HistoryRepositoryTest, AQuitWithTheKeyringAnsweringSavesEverythingAndGivesNothingUp) {
    auto worker = std::make_shared<SerialStorageWorker>();
    auto repository = std::make_unique<HistoryRepository>(file, store, nullptr, worker);
    repository->add(entry(2, 200));
    QStringList records;
    Log::setSinkForTesting([&](const QString&, QtMsgType, const QString& record) { records << record; });
    bool gaveUp = false;
    // The load and the save finish within the time allowed, although the test does not pump the
    // event loop itself, so the result is true and the give-up function is not called.
    EXPECT_TRUE(worker->finishForQuit(std::chrono::seconds(10), [&] { gaveUp = true; }));
    repository.reset();
    Log::setSinkForTesting(nullptr);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(records.filter(QStringLiteral("not_saved")).isEmpty());
    EXPECT_EQ(idsOf(*onDisk()), QStringList{uuid(2)});
}

// A keyring call that does not end even when given up is left behind: the quit goes on and the
// log names the change it took with it.
TEST_F(HistoryRepositoryTest, AKeyringCallThatNeverEndsIsLeftBehindByTheQuit) {
    auto gated = std::make_shared<test::GatedKeyStore>(store);
    auto worker = std::make_shared<SerialStorageWorker>();
    auto repository = std::make_unique<HistoryRepository>(file, gated, nullptr, worker);
    repository->add(entry(2, 200));
    ASSERT_TRUE(test::pumpUntil([&] { return gated->waiting == 1; }));
    QStringList records;
    Log::setSinkForTesting([&](const QString&, QtMsgType, const QString& record) { records << record; });

    QElapsedTimer clock;
    clock.start();
    // The give-up function does nothing here, so the call stays in the key store even after the
    // worker has asked for it to end.
    EXPECT_FALSE(worker->finishForQuit(std::chrono::milliseconds(100), [] {}));
    repository.reset();
    // Dropping the last reference held by the test must not wait for the stuck thread; the time
    // check below would catch that.
    worker.reset();
    Log::setSinkForTesting(nullptr);
    EXPECT_LT(clock.elapsed(), 5'000);
    EXPECT_EQ(records.filter(QStringLiteral("event=not_saved")),
              QStringList{QStringLiteral("event=not_saved operation=add reason=quit_during_keyring_wait")});
    // Should the call still end, nothing it would have done reaches what has gone. The work left
    // behind holds the key store until it has ended; the test waits for that, as what it would
    // still do must not run into this test's teardown or the end of the program.
    std::weak_ptr<test::GatedKeyStore> leftBehind = gated;
    // The gate is opened first, since it is reached through this pointer. After the reset the work
    // left behind is the remaining owner, and the weak pointer expires once that work has ended.
    gated->open();
    gated.reset();
    EXPECT_TRUE(test::pumpUntil([&] { return leftBehind.expired(); }));
}
