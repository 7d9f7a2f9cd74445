/*
 * Checks which files may be run as workers of a bundle and whether a running process still matches
 * the file that was vetted. The fixture builds a throwaway bundle and fills it with copies of
 * system programs. The tests vet a path, launch the result, then compare the child's process
 * number with the vetted value. In between, some of them rename another file over the path or
 * change the mode, to separate what is tied to the path from what is tied to the file itself.
 */
#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Process/ChildProcess.h"
#include "HLVPlatform/Security/ExecutableRuntimePolicy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace hlv {
namespace {

using Result = ExecutableRuntimePolicy::RunningValidationResult;

// A bundle with Resources/Workers and a folder outside it, both holding copies of a real program.
class VettingFixture : public ::testing::Test {
public:
    // ResourcesEvil begins with the same letters as Resources, so a plain string comparison of
    // paths would count it as inside. The folders are made before the bundle object that points at
    // them.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("Halvane/Resources/Workers"));
        root.mkpath(QStringLiteral("Halvane/ResourcesEvil"));
        root.mkpath(QStringLiteral("outside"));
        bundle = std::make_unique<Bundle>(m_dir.filePath(QStringLiteral("Halvane")));
    }

    QString workers() const { return bundle->workersPath(); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // Copies a program of the system (sleep stays alive for the running checks).
    QString install(const QString& destination, mode_t mode = 0755, const char* program = "/bin/sleep") {
        // QFile::copy does not overwrite, so an earlier file at the destination has to go first.
        QFile::remove(destination);
        EXPECT_TRUE(QFile::copy(QString::fromLatin1(program), destination));
        // The copy takes over the permissions of the system program. Setting the mode afterwards
        // gives the exact bits a case asks for, unaffected by the umask.
        EXPECT_EQ(::chmod(QFile::encodeName(destination).constData(), mode), 0);
        return destination;
    }

    // Removes the whole tree when the fixture goes. It is declared before the bundle, so it is
    // destroyed after it.
    QTemporaryDir m_dir;
    std::unique_ptr<Bundle> bundle;
};

TEST_F(VettingFixture, acceptsAPrivateExecutableInsideTheResources) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    EXPECT_TRUE(ExecutableRuntimePolicy::mayExecute(worker, *bundle));
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted.has_value());
    EXPECT_GE(vetted->fd(), 0);
    // Both sides are compared in canonical form, so the test also holds where the temporary folder
    // is itself reached through a link.
    EXPECT_EQ(vetted->realPath(), QFileInfo(worker).canonicalFilePath());
}

struct RefusalCase {
    const char* name;
    // Runs inside the test body, not when the cases are registered, because the folders it fills
    // exist only after SetUp. It returns the path to be vetted.
    std::function<QString(VettingFixture&)> prepare;
};

class VettingRefusals : public VettingFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Both entry points are asked about the same path, so the yes-or-no answer and the vetted value
// cannot drift apart.
TEST_P(VettingRefusals, refusesTheFile) {
    const QString candidate = GetParam().prepare(*this);
    EXPECT_FALSE(ExecutableRuntimePolicy::mayExecute(candidate, *bundle)) << GetParam().name;
    EXPECT_FALSE(ExecutableRuntimePolicy::vet(candidate, *bundle).has_value());
}

// The last argument turns each name into part of the test's name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, VettingRefusals,
    ::testing::Values(
        RefusalCase{"outsideTheBundle",
                    [](VettingFixture& f) { return f.install(f.path("outside/worker")); }},
        RefusalCase{"siblingFolderSharingThePrefix",
                    [](VettingFixture& f) { return f.install(f.path("Halvane/ResourcesEvil/worker")); }},
        RefusalCase{"linkInsidePointingOutside",
                    [](VettingFixture& f) {
                        const QString target = f.install(f.path("outside/worker"));
                        const QString link = f.workers() + "/hlv-fluidaudio-worker";
                        // The link's own path lies in the workers folder; only following it shows
                        // that the program is outside.
                        QFile::link(target, link);
                        return link;
                    }},
        RefusalCase{"dotDotEscape",
                    [](VettingFixture& f) {
                        f.install(f.path("outside/worker"));
                        // From Halvane/Resources/Workers the three steps up lead to Resources,
                        // Halvane and the temporary root, so this names outside/worker. The
                        // unresolved text still starts with the workers path.
                        return f.workers() + "/../../../outside/worker";
                    }},
        RefusalCase{
            "groupWritable",
            [](VettingFixture& f) { return f.install(f.workers() + "/hlv-fluidaudio-worker", 0775); }},
        RefusalCase{
            "otherWritable",
            [](VettingFixture& f) { return f.install(f.workers() + "/hlv-fluidaudio-worker", 0757); }},
        RefusalCase{
            "notExecutable",
            [](VettingFixture& f) { return f.install(f.workers() + "/hlv-fluidaudio-worker", 0644); }},
        RefusalCase{"missing", [](VettingFixture& f) { return f.workers() + "/hlv-fluidaudio-worker"; }},
        RefusalCase{"aFolder",
                    [](VettingFixture& f) {
                        // A folder normally carries execute bits too, so looking at the
                        // permissions alone would not turn it down.
                        QDir(f.workers()).mkpath("hlv-fluidaudio-worker");
                        return f.workers() + "/hlv-fluidaudio-worker";
                    }},
        RefusalCase{"theResourcesFolderItself", [](VettingFixture& f) { return f.bundle->resourcesPath(); }},
        RefusalCase{"emptyPath", [](VettingFixture&) { return QString(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused link: links are allowed as long as the target is inside, and the
// real path reported is the target's, not the link's.
TEST_F(VettingFixture, acceptsALinkWhoseTargetStaysInsideTheResources) {
    const QString target = install(workers() + QStringLiteral("/real-worker"));
    const QString link = workers() + QStringLiteral("/hlv-fluidaudio-worker");
    ASSERT_TRUE(QFile::link(target, link));
    const auto vetted = ExecutableRuntimePolicy::vet(link, *bundle);
    ASSERT_TRUE(vetted.has_value());
    EXPECT_EQ(vetted->realPath(), QFileInfo(target).canonicalFilePath());
}

TEST_F(VettingFixture, refusesAFileOfAnotherOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    // Location and mode stay acceptable, which leaves the owner as the sole reason for the
    // refusal.
    ASSERT_EQ(::chown(QFile::encodeName(worker).constData(), 65534, 65534), 0);
    EXPECT_FALSE(ExecutableRuntimePolicy::mayExecute(worker, *bundle));
}

TEST_F(VettingFixture, runningProcessOfTheVettedFileIsValid) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted);
    // The argument makes sleep last 30 seconds, long enough to be alive when it is checked.
    auto child = ChildProcess::launch(*vetted, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(child->pid(), *vetted), Result::valid());
}

// Both files are copies of the same program with equal bytes, so the check has to tell the files
// apart by identity and not by content.
TEST_F(VettingFixture, processOfASwappedFileFailsTheRunningCheck) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted);
    // Another file is renamed over the vetted path after the check; a launcher going by the
    // path would start it.
    const QString swapped = install(workers() + QStringLiteral("/swap"));
    ASSERT_EQ(::rename(QFile::encodeName(swapped).constData(), QFile::encodeName(worker).constData()), 0);
    // The replacement passes vetting in its own right; the mismatch appears only when its process
    // is held against the first vetted value.
    const auto byPath = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(byPath);
    auto child = ChildProcess::launch(*byPath, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(child->pid(), *vetted).kind(),
              Result::Kind::dynamicValidationFailed);
}

// A rename changes what the path names but leaves the old file alive while a descriptor is open on
// it. Launching from the earlier vetted value must therefore run the first file, and the running
// check against that value succeeds.
TEST_F(VettingFixture, launchingTheVettedFileIgnoresASwapOfItsPath) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted);
    const QString swapped = install(workers() + QStringLiteral("/swap"));
    ASSERT_EQ(::rename(QFile::encodeName(swapped).constData(), QFile::encodeName(worker).constData()), 0);
    auto child = ChildProcess::launch(*vetted, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(child->pid(), *vetted), Result::valid());
}

TEST_F(VettingFixture, anEndedProcessIsNotRunning) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"), 0755, "/bin/true");
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted);
    auto child = ChildProcess::launch(*vetted, {});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    child->terminate(); // reaps it, whether it already ended or not
    // Reaping matters here: an unreaped child would still hold its process number as a zombie. The
    // second call covers a number that belongs to no process.
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(pid, *vetted), Result::notRunning());
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(-1, *vetted), Result::notRunning());
}

TEST_F(VettingFixture, aVettedFileMadeWritableAfterwardsFailsTheRunningCheck) {
    const QString worker = install(workers() + QStringLiteral("/hlv-fluidaudio-worker"));
    const auto vetted = ExecutableRuntimePolicy::vet(worker, *bundle);
    ASSERT_TRUE(vetted);
    auto child = ChildProcess::launch(*vetted, {QStringLiteral("30")});
    ASSERT_TRUE(child);
    // The mode belongs to the file and not to the path or the process, so the change applies to
    // the program already running. The child is still the right one, hence a static failure and
    // not a dynamic one.
    ASSERT_EQ(::chmod(QFile::encodeName(worker).constData(), 0777), 0);
    EXPECT_EQ(ExecutableRuntimePolicy::runningProcessValidation(child->pid(), *vetted),
              Result::staticValidationFailed(ExecutableRuntimePolicy::kWritableByOthers));
}

} // namespace
} // namespace hlv
