/*
 * Checks how a model file picked by the user is copied into application support and when it counts
 * as installed. A test queues an answer in the scripted picker, calls chooseExistingModel and
 * awaits the task, then compares the manager's status and readiness with the files on disk. The
 * rig shares one picker, bundle, update gate and support folder between the helpers and the
 * manager, so files and answers have to be in place before the call that reads them. The cases
 * cover symbolic links, unfit files, existing files at the destination, a copy that fails half way
 * and an update that is under way.
 */
#include "HLVPrototype/Models/Files/OptionalModelStaging.h"
#include "HLVPrototype/Models/SmartLocalModelManager.h"
#include "ModelTestFiles.h"
#include "OptionalModelTestSupport.h"
#include "SmartLocalModelTestRig.h"

#include "TestSupport/TestHelpers.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// Adds to the rig a separate folder for the user's picks, so a chosen file never starts out inside
// application support. The helpers work out the installed and staging paths with the same
// functions that the installer tests use.
class SmartLocalModelImportTest : public SmartLocalModelTestRig, public ::testing::Test {
protected:
    // A file the user might pick: the GGUF magic and `size` bytes in all, named at run time.
    QString chosenFile(const QString& name, qint64 size,
                       const QByteArray& magic = QByteArrayLiteral("GGUF")) {
        const QString path = picks.filePath(builtAtRunTime(name));
        // The magic counts towards the size: for 100 bytes in all, four are magic and 96 are
        // filler. The size must therefore be at least the length of the magic.
        writeFile(path, magic + contentsFor(name, int(size - magic.size())));
        return path;
    }
    QString destination(SmartLocalModel model) const {
        return OptionalModelStaging::installedModelFile(applicationSupport(), model);
    }
    QString downloads() const { return OptionalModelStaging::downloadsFolder(applicationSupport()); }
    // Queues the answer first, because the picker is asked during chooseExistingModel, and then
    // waits for the task to end. No value stands for a cancelled picker.
    void import(SmartLocalModelManager& manager, SmartLocalModel model, std::optional<QString> answer) {
        picker.answers.push_back(std::move(answer));
        await(manager.chooseExistingModel(model));
    }

    QTemporaryDir picks;
};

TEST_F(SmartLocalModelImportTest, CancelledPickerChangesNothing) {
    auto manager = make(false);
    // The status is taken before the first call, so the test does not depend on its wording. Both
    // forms of "nothing chosen" are tried: no answer at all and an empty path.
    const QString before = manager->status();
    import(*manager, SmartLocalModel::qwen17, std::nullopt);
    import(*manager, SmartLocalModel::qwen17, QString());
    // Two equal titles show that the picker really was opened both times, so the unchanged status
    // is not due to an early return.
    EXPECT_EQ(picker.titles, QStringList(2, QStringLiteral("Choose Qwen3 1.7B Q8 GGUF model")));
    EXPECT_EQ(manager->status(), before);
    EXPECT_FALSE(QFileInfo::exists(destination(SmartLocalModel::qwen17)));
}

TEST_F(SmartLocalModelImportTest, FileOfAnyNameIsCopiedOffTheMainThreadAndMakesTheModelReady) {
    installRuntime();
    int inventoryChanges = 0;
    auto observation = center.addObserver(QStringLiteral("HLV.ModelInventoryDidChange"),
                                          [&](const Notification&) { ++inventoryChanges; });
    auto manager = make(false);
    ASSERT_FALSE(manager->isReady());
    // The extension is not .gguf on purpose: the contents and the size decide, not the name. One
    // byte over the minimum is the smallest size that passes.
    const QString chosen = chosenFile(QStringLiteral("my-model.bin"), kSmallModelMinimum + 1);
    const QByteArray bytes = readFile(chosen);
    picker.answers.push_back(chosen);

    auto task = manager->chooseExistingModel(SmartLocalModel::qwen06);
    EXPECT_FALSE(task.isReady()); // the copy runs on a worker thread
    // The task is moved into await, so it must not be used afterwards.
    await(std::move(task));

    EXPECT_EQ(readFile(destination(SmartLocalModel::qwen06)), bytes);
    // The user's own file must still be there unchanged: the import copies and does not move.
    EXPECT_EQ(readFile(chosen), bytes);
    EXPECT_TRUE(manager->isReady());
    EXPECT_EQ(manager->status(), QStringLiteral("Qwen3 model and llama.cpp runtime ready"));
    EXPECT_TRUE(manager->readyModels().contains(SmartLocalModel::qwen06));
    EXPECT_EQ(entriesBelow(downloads()), QStringList());
    // An import posts no inventory notification, even though the model has become ready.
    EXPECT_EQ(inventoryChanges, 0);
}

TEST_F(SmartLocalModelImportTest, TheCopyHoldsTheUpdateBackAndAReservedUpdateRefusesIt) {
    installRuntime();
    auto manager = make(false);
    picker.answers.push_back(chosenFile(QStringLiteral("held.gguf"), kSmallModelMinimum + 1));
    auto task = manager->chooseExistingModel(SmartLocalModel::qwen06);
    ASSERT_FALSE(task.isReady());
    // Checked while the task is still open: the copy keeps the gate busy, so an installation
    // cannot be reserved until it has ended.
    EXPECT_TRUE(gate.isBusy());
    EXPECT_FALSE(gate.reserveInstallation()) << "no install quits the app in the middle of the copy";
    await(std::move(task));
    EXPECT_TRUE(manager->isReady());
    EXPECT_FALSE(gate.isBusy());

    // Now the other way round: with the installation reserved, the import must be refused. The
    // chosen file is valid and one byte over the minimum, so the refusal can only come from the
    // reservation.
    const auto reservation = gate.reserveInstallation();
    ASSERT_TRUE(reservation);
    import(*manager, SmartLocalModel::qwen17,
           chosenFile(QStringLiteral("refused.gguf"), kSmallModelMinimum + 1));
    EXPECT_EQ(manager->status(), QStringLiteral("Finish the app update before installing a model."));
    EXPECT_FALSE(QFileInfo::exists(destination(SmartLocalModel::qwen17)));
    // Gives the reservation back, so the gate does not stay reserved after the check.
    gate.releaseInstallation(*reservation);
}

// The manager has to follow the link and store the target's bytes. Copying the link itself would
// leave an installed model that breaks as soon as the user moves the original.
TEST_F(SmartLocalModelImportTest, FileChosenThroughSymbolicLinksIsCopiedFromItsTarget) {
    installRuntime();
    struct Case {
        const char* name;
        SmartLocalModel model;
        // Makes the path the user picks, leading to `target`.
        std::function<QString(const QString& target)> link;
    };
    // Each case imports a different model, because a model that is already installed is only
    // refreshed and the second import would copy nothing.
    const Case cases[] = {
        {"absolute link", SmartLocalModel::qwen06,
         [&](const QString& target) {
             const QString link = picks.filePath(QStringLiteral("absolute-link.gguf"));
             EXPECT_TRUE(QFile::link(target, link));
             return link;
         }},
        {"relative link in another folder", SmartLocalModel::qwen17,
         [&](const QString& target) {
             const QString link = picks.filePath(QStringLiteral("links/relative.gguf"));
             QDir().mkpath(QFileInfo(link).path());
             // symlink() stores the text as given, so the link stays relative. From picks/links,
             // "../" and the file name lead back to the target in picks; resolved against any
             // other folder, the path would miss it.
             EXPECT_EQ(
                 ::symlink(
                     QFile::encodeName(QStringLiteral("../") + QFileInfo(target).fileName()).constData(),
                     QFile::encodeName(link).constData()),
                 0);
             return link;
         }},
        {"link to a link", SmartLocalModel::qwen4,
         [&](const QString& target) {
             const QString first = picks.filePath(QStringLiteral("first-link.gguf"));
             const QString second = picks.filePath(QStringLiteral("second-link"));
             EXPECT_TRUE(QFile::link(target, first));
             // The second link points to the first, which points to the file, so following only
             // one step would end at another link.
             EXPECT_TRUE(QFile::link(first, second));
             return second;
         }},
    };
    auto manager = make(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target =
            chosenFile(QStringLiteral("target-") + QLatin1String(c.name), kSmallModelMinimum + 1);
        const QString link = c.link(target);
        import(*manager, c.model, link);
        EXPECT_EQ(readFile(destination(c.model)), readFile(target));
        // The installed entry must be a regular file with its own data and not depend on the
        // picked path.
        EXPECT_FALSE(QFileInfo(destination(c.model)).isSymLink());
        EXPECT_TRUE(manager->readyModels().contains(c.model));
        EXPECT_TRUE(QFileInfo(link).isSymLink()); // the pick is left as it was
        EXPECT_EQ(entriesBelow(downloads()), QStringList());
    }
}

TEST_F(SmartLocalModelImportTest, UnfitFileIsRefusedWithoutMarkingTheBaselineUnready) {
    installRuntime();
    // The baseline model is installed, so the manager is ready before each case. The refused
    // imports go to another model and must not change that.
    installModelFile(SmartLocalModel::qwen06);
    struct Case {
        const char* name;
        std::function<QString()> file;
    };
    const Case cases[] = {
        {"exactly the minimum size",
         [&] { return chosenFile(QStringLiteral("small.gguf"), kSmallModelMinimum); }},
        {"not a GGUF file",
         [&] {
             // Large enough to pass the size check, so only the first four bytes can cause the
             // refusal.
             return chosenFile(QStringLiteral("other.gguf"), kSmallModelMinimum + 10,
                               QByteArrayLiteral("PK\3\4"));
         }},
        {"gone before it was read", [&] { return picks.filePath(QStringLiteral("vanished.gguf")); }},
        {"a link to a folder",
         [&] {
             // The folder has a model's extension, so the name alone gives no hint that there is
             // no file behind the link.
             const QString folder = picks.filePath(QStringLiteral("folder.gguf"));
             QDir().mkpath(folder);
             const QString link = picks.filePath(QStringLiteral("to-folder.gguf"));
             QFile::link(folder, link);
             return link;
         }},
        {"a link to nothing",
         [&] {
             const QString link = picks.filePath(QStringLiteral("dangling.gguf"));
             QFile::link(picks.filePath(QStringLiteral("nothing-here.gguf")), link);
             return link;
         }},
    };
    auto manager = make(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the state up to date before each case, so the readiness asserted next is not just
        // what the previous case left behind.
        manager->refresh();
        ASSERT_TRUE(manager->isReady());
        import(*manager, SmartLocalModel::qwen17, c.file());
        EXPECT_EQ(manager->status(), QStringLiteral("Selected file is not a valid Qwen3 GGUF model"));
        EXPECT_TRUE(manager->isReady());
        EXPECT_FALSE(QFileInfo::exists(destination(SmartLocalModel::qwen17)));
        EXPECT_EQ(entriesBelow(downloads()), QStringList());
    }
}

TEST_F(SmartLocalModelImportTest, InstalledModelIsOnlyRefreshed) {
    installRuntime();
    installModelFile(SmartLocalModel::gemma4E2B);
    // Recorded before the manager is created, so both the download and the import below are
    // checked against the original bytes.
    const QByteArray installed = readFile(destination(SmartLocalModel::gemma4E2B));
    auto manager = make(false);
    manager->download(SmartLocalModel::gemma4E2B); // installed: no line
    import(*manager, SmartLocalModel::gemma4E2B,
           chosenFile(QStringLiteral("gemma.gguf"), kSmallModelMinimum + 50));
    EXPECT_EQ(readFile(destination(SmartLocalModel::gemma4E2B)), installed);
    // The general status speaks of the Qwen baseline, which this test does not install. The
    // model's own status on the next line is still ready, so the two must not be mixed up.
    EXPECT_EQ(manager->status(), QStringLiteral("Qwen3 model is missing or incomplete"));
    EXPECT_EQ(manager->status(SmartLocalModel::gemma4E2B), QStringLiteral("Installed and ready"));
}

TEST_F(SmartLocalModelImportTest, LeftoverAtTheDestinationBlocksTheImportAndIsKept) {
    // It begins with GGUF but is far too short, so the model does not count as installed and yet
    // its place is taken. The import must report this and not overwrite a file it did not make.
    const QByteArray leftover = builtAtRunTime(QStringLiteral("GGUF cut short")).toUtf8();
    writeFile(destination(SmartLocalModel::qwen4), leftover);
    auto manager = make(false);
    import(*manager, SmartLocalModel::qwen4,
           chosenFile(QStringLiteral("qwen4.gguf"), kSmallModelMinimum + 1));
    EXPECT_EQ(manager->status(),
              QStringLiteral("Remove or repair the incomplete Qwen model before installing"));
    EXPECT_EQ(readFile(destination(SmartLocalModel::qwen4)), leftover);
}

TEST_F(SmartLocalModelImportTest, FailedCopyLeavesNothingThatCouldPassAsInstalled) {
    installRuntime();
    auto manager = make(false);
    // Created before the limit is lowered, as writing these 64 KiB would itself run into the limit
    // of 16 KiB.
    const QString chosen = chosenFile(QStringLiteral("big.gguf"), 64 * 1024);
    // The copy runs into the file-size limit part way through.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit sends SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG and the copy can report it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without special rights.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    import(*manager, SmartLocalModel::qwen06, chosen);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler comes back after the limit has been lifted, so no write can meet the default
    // action while the limit still holds.
    std::signal(SIGXFSZ, previousHandler);

    // The status carries the system's text for EFBIG, which shows that the copy failed for the
    // intended reason and that the error code was passed on unchanged.
    EXPECT_EQ(manager->status(),
              QStringLiteral("Could not install model: ") + QString::fromLocal8Bit(strerror(EFBIG)));
    EXPECT_FALSE(QFileInfo::exists(destination(SmartLocalModel::qwen06)));
    // The part already written was in staging. It must be gone, and the check above shows that it
    // never appeared under the installed name.
    EXPECT_EQ(entriesBelow(downloads()), QStringList());
    EXPECT_FALSE(manager->isReady());

    // Nothing stands in the way of the next attempt.
    import(*manager, SmartLocalModel::qwen06, chosen);
    // The same file goes through once the limit is lifted, so the failed attempt has left neither
    // a blocking file nor a lasting state in the manager.
    EXPECT_EQ(readFile(destination(SmartLocalModel::qwen06)), readFile(chosen));
    EXPECT_TRUE(manager->isReady());
}

TEST_F(SmartLocalModelImportTest, ImportNeverWritesIntoTheBundle) {
    const QString bundled =
        bundle.root() + QStringLiteral("/Resources/Models/Qwen3-1.7B-GGUF/Qwen3-1.7B-Q8_0.gguf");
    const QByteArray truncated = builtAtRunTime(QStringLiteral("GGUF half")).toUtf8();
    // Written before the manager is created, so the manager meets the short bundled file from its
    // first look at the models.
    writeFile(bundled, truncated);
    installRuntime();
    auto manager = make(false);
    const QString chosen = chosenFile(QStringLiteral("q17.gguf"), kSmallModelMinimum + 1);
    import(*manager, SmartLocalModel::qwen17, chosen);
    // The bundled file must keep its bytes: the import may neither repair nor replace it.
    EXPECT_EQ(readFile(bundled), truncated);
    EXPECT_EQ(readFile(destination(SmartLocalModel::qwen17)), readFile(chosen));
    // The truncated bundle file does not hide the complete copy just installed.
    EXPECT_TRUE(manager->readyModels().contains(SmartLocalModel::qwen17));
    EXPECT_EQ(manager->status(SmartLocalModel::qwen17), QStringLiteral("Installed and ready"));
}

} // namespace
