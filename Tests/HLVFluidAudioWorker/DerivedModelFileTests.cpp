#include "DerivedModelFile.h"
#include "ParakeetModel.h"
#include "Recognizer.h"

#include <QDir>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlv::speech {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(HLV_TINY_MODELS) + "/script";
const std::string kProbe = std::string(HLV_TINY_MODELS) + "/probe";
const std::string kWeighted = std::string(HLV_TINY_MODELS) + "/weighted";

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != ".lock")
            names.insert(entry.path().filename().string());
    return names;
}

// The weights file beside a derived graph.
std::string weightsOf(const std::string& graph) {
    const std::string extension = DerivedModelFile::kExtension;
    return graph.substr(0, graph.size() - extension.size()) + DerivedModelFile::kWeightsExtension;
}

// What a finished copy of a model with this base name leaves in its folder.
std::set<std::string> copyNames(const std::string& base) {
    return {base + ".optimized.onnx", base + ".optimized.onnx.json", base + ".weights"};
}

// A model file and a derived folder of the test's own, with a builder that writes a copy
// made from the model's bytes, graph and weights, and counts its calls.
class DerivedCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        source = m_dir.filePath("model").toStdString() + "/encoder-model.int8.onnx";
        folder = m_dir.filePath("derived").toStdString();
        fs::create_directories(fs::path(source).parent_path());
        writeAll(source, "model bytes " + std::string(4096, 'w'));
        build = [this](const std::string& from, const std::string& to, const std::string& weights,
                       std::string*) {
            ++builds;
            writeAll(to, "copy of " + readAll(from));
            writeAll(fs::path(to).parent_path() / weights, "weights of " + readAll(from));
            return true;
        };
    }
    DerivedModelFile::Prepared prepare(std::chrono::milliseconds lockWait = DerivedModelFile::kLockWait) {
        return DerivedModelFile::prepare(source, folder, build, lockWait);
    }
    // prepare(), failing instead of hanging when it does not come back.
    std::optional<DerivedModelFile::Prepared> prepareWithin(std::chrono::seconds limit,
                                                            const std::function<void()>& unblock) {
        auto running = std::async(std::launch::async, [this] { return prepare(); });
        if (running.wait_for(limit) == std::future_status::ready)
            return running.get();
        unblock();
        running.wait();
        return std::nullopt;
    }
    std::string base() const {
        return folder + "/" + DerivedModelFile::baseName(source, DerivedModelFile::sha256OfFile(source));
    }

    QTemporaryDir m_dir;
    std::string source, folder;
    int builds = 0;
    DerivedModelFile::Builder build;
};

TEST_F(DerivedCopy, isBuiltOnceAndThenUsedAsItIs) {
    // What an earlier version of the worker made of the same model goes.
    const std::string base = DerivedModelFile::baseName(source, DerivedModelFile::sha256OfFile(source));
    fs::create_directories(folder);
    writeAll(folder + "/" + base + ".ort", "a copy in another format");
    writeAll(folder + "/" + base + ".ort.json", "{}");

    const auto first = prepare();
    ASSERT_FALSE(first.path.empty()) << first.error;
    EXPECT_TRUE(first.rebuilt);
    EXPECT_EQ(readAll(first.path), "copy of " + readAll(source));
    EXPECT_EQ(readAll(weightsOf(first.path)), "weights of " + readAll(source));
    EXPECT_EQ(namesIn(folder), copyNames(base));

    const auto second = prepare();
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.rebuilt);
    EXPECT_EQ(builds, 1);
}

// Each way the copy can stop matching its model leads to a new copy of the model as it is now,
// and nothing of the old one stays behind.
TEST_F(DerivedCopy, isRebuiltWhenItNoLongerMatches) {
    struct Case {
        const char* what;
        std::function<void(const std::string& copy)> change;
    };
    const std::vector<Case> cases{
        {"model file replaced",
         [&](const std::string&) { writeAll(source, "another model " + std::string(99, 'x')); }},
        {"model file changed in place, same size",
         [&](const std::string&) {
             std::string bytes = readAll(source);
             bytes[20] ^= 1;
             writeAll(source, bytes);
         }},
        {"copy changed, same size",
         [](const std::string& copy) {
             std::string bytes = readAll(copy);
             bytes[bytes.size() / 2] ^= 1;
             writeAll(copy, bytes);
         }},
        {"copy cut short", [](const std::string& copy) { fs::resize_file(copy, fs::file_size(copy) / 2); }},
        {"copy gone", [](const std::string& copy) { fs::remove(copy); }},
        {"weights changed, same size",
         [](const std::string& copy) {
             std::string bytes = readAll(weightsOf(copy));
             bytes[bytes.size() - 1] ^= 1;
             writeAll(weightsOf(copy), bytes);
         }},
        {"weights cut short",
         [](const std::string& copy) {
             fs::resize_file(weightsOf(copy), fs::file_size(weightsOf(copy)) - 1);
         }},
        {"weights gone", [](const std::string& copy) { fs::remove(weightsOf(copy)); }},
        {"record gone", [](const std::string& copy) { fs::remove(copy + ".json"); }},
        {"record of another runtime or processor",
         [](const std::string& copy) {
             std::string record = readAll(copy + ".json");
             const std::string environment = DerivedModelFile::environmentSignature();
             record.replace(record.find(environment), environment.size(), "onnxruntime 0.0.1; cpu 0");
             writeAll(copy + ".json", record);
         }},
        {"record not JSON", [](const std::string& copy) { writeAll(copy + ".json", "{\"source_sha256\":"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = prepare();
        ASSERT_FALSE(before.path.empty()) << before.error;
        before.weightsLease.reset(); // no worker runs from it: a writer would wait for one
        const int buildsBefore = builds;
        c.change(before.path);

        const auto after = prepare();
        ASSERT_FALSE(after.path.empty()) << after.error;
        EXPECT_TRUE(after.rebuilt);
        EXPECT_EQ(builds, buildsBefore + 1);
        EXPECT_EQ(readAll(after.path), "copy of " + readAll(source));
        EXPECT_EQ(readAll(weightsOf(after.path)), "weights of " + readAll(source));
        const std::string base = DerivedModelFile::baseName(source, DerivedModelFile::sha256OfFile(source));
        EXPECT_EQ(namesIn(folder), copyNames(base));
    }
}

TEST_F(DerivedCopy, aFailedBuildLeavesNothingAndSaysWhy) {
    build = [](const std::string&, const std::string& to, const std::string& weights, std::string* error) {
        writeAll(to, "half a cop");
        writeAll(fs::path(to).parent_path() / weights, "half the wei");
        *error = "disk full";
        return false;
    };
    const auto prepared = prepare();
    EXPECT_TRUE(prepared.path.empty());
    EXPECT_EQ(prepared.error, "disk full");
    // Only the note of why, so that the next start does not convert again for nothing.
    EXPECT_EQ(namesIn(folder), std::set<std::string>{fs::path(base()).filename().string() +
                                                     DerivedModelFile::kFailureExtension});
}

// A graph whose weights are all small keeps them in itself; its copy has an empty weights file.
TEST_F(DerivedCopy, aGraphWithoutLargeWeightsIsUsedAgainAsItIs) {
    build = [this](const std::string& from, const std::string& to, const std::string&, std::string*) {
        ++builds;
        writeAll(to, "copy of " + readAll(from));
        return true;
    };
    const auto first = prepare();
    ASSERT_FALSE(first.path.empty()) << first.error;
    EXPECT_EQ(fs::file_size(weightsOf(first.path)), 0u);
    const auto second = prepare();
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.rebuilt);
    EXPECT_EQ(builds, 1);
}

// Whatever stands in the folder in place of a copy's files (a FIFO, a link to an endless file or to
// a file elsewhere) is never read: the copy is rebuilt, at once, as regular files.
TEST_F(DerivedCopy, specialFilesInPlaceOfTheCopyAreNeverReadAndGetRebuilt) {
    const std::string elsewhere = m_dir.filePath("elsewhere").toStdString();
    struct Case {
        const char* what;
        const char* extension;
        std::function<void(const std::string& path)> plant;
    };
    const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto linkTo = [](const std::string& target) {
        return [target](const std::string& path) { fs::create_symlink(target, path); };
    };
    const std::vector<Case> cases{
        {"FIFO as record", DerivedModelFile::kRecordExtension, fifo},
        {"FIFO as graph", DerivedModelFile::kExtension, fifo},
        {"FIFO as weights", DerivedModelFile::kWeightsExtension, fifo},
        {"record linked to an endless file", DerivedModelFile::kRecordExtension, linkTo("/dev/zero")},
        {"graph linked to an endless file", DerivedModelFile::kExtension, linkTo("/dev/zero")},
        {"weights linked to a file elsewhere", DerivedModelFile::kWeightsExtension, linkTo(elsewhere)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = prepare();
        ASSERT_FALSE(before.path.empty()) << before.error;
        before.weightsLease.reset();
        const std::string planted = base() + c.extension;
        // The link to a file elsewhere holds just what the copy's weights hold.
        writeAll(elsewhere, readAll(base() + DerivedModelFile::kWeightsExtension));
        fs::remove(planted);
        c.plant(planted);
        const int buildsBefore = builds;

        const auto after = prepareWithin(std::chrono::seconds(20), [&] {
            // Gives a reader stuck on the FIFO its end of file.
            const int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
        ASSERT_TRUE(after) << "preparation hung";
        ASSERT_FALSE(after->path.empty()) << after->error;
        EXPECT_TRUE(after->rebuilt);
        EXPECT_EQ(builds, buildsBefore + 1);
        for (const char* extension : {DerivedModelFile::kExtension, DerivedModelFile::kRecordExtension,
                                      DerivedModelFile::kWeightsExtension})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base() + extension))) << extension;
        EXPECT_EQ(readAll(after->path), "copy of " + readAll(source));
    }
}

// A lock file replaced by a FIFO is replaced in turn; another worker that holds the folder past the
// bound leaves this one to the model file, with a reason, instead of waiting for ever.
TEST_F(DerivedCopy, theFolderLockIsBounded) {
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder + "/.lock").c_str(), 0600), 0);
    ASSERT_FALSE(prepare().path.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/.lock")));

    const int held = ::open((folder + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto waiting = std::async(std::launch::async, [this] { return prepare(std::chrono::milliseconds(0)); });
    const bool came_back = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(held); // lets a preparation that waits without a bound go on
    const auto busy = waiting.get();
    EXPECT_TRUE(came_back);
    EXPECT_TRUE(busy.path.empty());
    EXPECT_NE(busy.error.find("another worker"), std::string::npos) << busy.error;
    EXPECT_EQ(builds, 1);
}

// Runs `scenario` in a child process of its own mount namespace, with a tmpfs of `bytes` at
// `mountPoint`; what the scenario returns (its failures) comes back, or nullopt when no tmpfs
// can be mounted here (not root).
std::optional<std::string> onSmallDisk(const std::string& mountPoint, size_t bytes,
                                       const std::function<std::string()>& scenario) {
    if (::geteuid() != 0)
        return std::nullopt;
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0)
            out = "SKIP";
        else
            out = scenario();
        [[maybe_unused]] const ssize_t n = ::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, size_t(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (out == "SKIP")
        return std::nullopt;
    if (!WIFEXITED(status))
        out += " (the scenario crashed)";
    return out;
}

// The folder of copies on a nearly full disk: the previous version's copy goes before the new one
// needs its room; a copy that cannot fit is not even started, at no start.
TEST_F(DerivedCopy, onANearlyFullDiskOldCopiesGoFirstAndNoConversionFillsIt) {
    fs::create_directories(folder);
    writeAll(source, std::string(300 * 1024, 'a'));
    build = [this](const std::string& from, const std::string& to, const std::string& weights,
                   std::string* error) {
        ++builds;
        std::ofstream graph(to, std::ios::binary),
            data(fs::path(to).parent_path() / weights, std::ios::binary);
        graph << "copy of a model";
        data << readAll(from);
        graph.flush();
        data.flush();
        if (!graph || !data)
            *error = "disk full";
        return bool(graph) && bool(data);
    };
    const auto failures = onSmallDisk(folder, 512 * 1024, [this] {
        std::string out;
        const auto check = [&out](bool ok, const std::string& what) {
            if (!ok)
                out += what + "; ";
        };
        // No worker runs from the first copy any more (one would keep its weights' room).
        check(!prepare().path.empty(), "first copy");
        writeAll(source, std::string(300 * 1024, 'b')); // the next version, as large
        const auto second = prepare();
        check(!second.path.empty(), "copy of the next version: " + second.error);
        check(builds == 2, "conversions: " + std::to_string(builds));
        check(namesIn(folder) == copyNames(fs::path(base()).filename().string()), "old copy left");

        writeAll(source, std::string(600 * 1024, 'c')); // a version too large for the disk
        for (int start = 0; start < 2; ++start) {
            const auto tooLarge = prepare();
            check(tooLarge.path.empty(), "a copy larger than the disk");
            check(tooLarge.error.find("no room") != std::string::npos, "reason: " + tooLarge.error);
        }
        check(builds == 2, "conversions that could not fit: " + std::to_string(builds - 2));
        return out;
    });
    if (!failures)
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    EXPECT_EQ(*failures, "");
}

// A conversion that failed for a cause of its own is not repeated for the same model, however much
// room the folder has; another version of the model, or of the worker, converts again.
TEST_F(DerivedCopy, aConversionThatFailedForACauseOfItsOwnIsNotRepeatedForTheSameModel) {
    build = [this](const std::string&, const std::string&, const std::string&, std::string* error) {
        ++builds;
        *error = "could not convert the encoder: unsupported operator";
        return false;
    };
    EXPECT_EQ(prepare().error, "could not convert the encoder: unsupported operator");
    const auto again = prepare();
    EXPECT_TRUE(again.path.empty());
    EXPECT_NE(
        again.error.find("again, it failed before: could not convert the encoder: unsupported operator"),
        std::string::npos)
        << again.error;
    EXPECT_EQ(builds, 1);

    // The note names the worker's version as well as the runtime's.
    const std::string notePath = base() + DerivedModelFile::kFailureExtension;
    auto note = nlohmann::json::parse(readAll(notePath));
    const std::string environment = note.value("environment", "");
    EXPECT_EQ(environment, DerivedModelFile::environmentSignature());
    EXPECT_EQ(environment.rfind("hlv-fluidaudio-worker ", 0), 0u) << environment;
    EXPECT_NE(environment.find("; onnxruntime "), std::string::npos) << environment;
    note["environment"] = "hlv-fluidaudio-worker 0.0.1 (1)" + environment.substr(environment.find(';'));
    writeAll(notePath, note.dump());
    prepare();
    EXPECT_EQ(builds, 2) << "conversions by another version of the worker";

    writeAll(source, "the next version of the model");
    prepare();
    EXPECT_EQ(builds, 3) << "conversions of the next version of the model";
}

// A conversion that ran out of room is tried again by the first start that finds room for a copy,
// whether the disk was still full when the conversion gave up or had room again by then.
TEST_F(DerivedCopy, aConversionThatRanOutOfRoomIsTriedAgainOnceACopyFits) {
    fs::create_directories(folder);
    writeAll(source, std::string(100 * 1024, 'm'));
    struct Case {
        const char* what;
        bool roomBeforeTheFailure;
        std::string error;
    };
    const std::vector<Case> cases{
        {"still full when it failed", false,
         "could not convert the encoder: Failed to write external initializers"},
        {"room again when it failed", true,
         std::string("could not convert the encoder: ") + std::strerror(ENOSPC)},
    };
    const std::string filler = folder + "/filler"; // another program's
    const auto failures = onSmallDisk(folder, 512 * 1024, [&] {
        std::string out;
        const auto check = [&out](bool ok, const std::string& what) {
            if (!ok)
                out += what + "; ";
        };
        for (const Case& c : cases) {
            bool diskFills = true;
            build = [&](const std::string& from, const std::string& to, const std::string& weights,
                        std::string* error) {
                ++builds;
                if (!diskFills) {
                    writeAll(to, "copy of " + readAll(from));
                    writeAll(fs::path(to).parent_path() / weights, "weights of " + readAll(from));
                    return true;
                }
                writeAll(filler, std::string(fs::space(folder).available, 'f'));
                writeAll(to, "copy of " + readAll(from));
                if (c.roomBeforeTheFailure)
                    fs::remove(filler);
                *error = c.error;
                return false;
            };
            builds = 0;
            check(prepare().error == c.error, std::string(c.what) + ": first reason");
            if (!c.roomBeforeTheFailure) {
                const auto whileFull = prepare();
                check(whileFull.path.empty() && builds == 1,
                      std::string(c.what) + ": converted again while full: " + whileFull.error);
                fs::remove(filler);
            }
            diskFills = false;
            const auto withRoom = prepare();
            check(!withRoom.path.empty(),
                  std::string(c.what) + ": no copy once there is room: " + withRoom.error);
            check(builds == 2, std::string(c.what) + ": conversions " + std::to_string(builds));
            check(!fs::exists(base() + DerivedModelFile::kFailureExtension),
                  std::string(c.what) + ": note left");
            for (const auto& entry : fs::directory_iterator(folder))
                fs::remove(entry.path());
        }
        return out;
    });
    if (!failures)
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    EXPECT_EQ(*failures, "");
}

TEST_F(DerivedCopy, copiesOfOtherModelFilesAreLeftAlone) {
    const std::string other = folder + "/decoder_joint-model.int8.0123456789abcdef.optimized.onnx";
    fs::create_directories(folder);
    writeAll(other, "another model's copy");
    ASSERT_FALSE(prepare().path.empty());
    writeAll(source, "the next version of the model");
    ASSERT_FALSE(prepare().path.empty());
    EXPECT_TRUE(fs::exists(other));
}

std::vector<float> tone(size_t count) {
    std::vector<float> x(count);
    for (size_t n = 0; n < count; ++n)
        x[n] = float(0.25 * std::sin(2 * std::numbers::pi * 300.0 * double(n) / 16000.0) +
                     0.05 * std::sin(double(n) * 0.37));
    return x;
}

// The optimised copy of a real graph gives what the graph gives; a large weight goes to the
// copy's weights file, and the graph finds it there.
TEST(DerivedEncoder, convertedCopyGivesTheSameResultsAsTheModelFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.filePath("derived").toStdString();
    const auto features = LogMelFeatures().compute(tone(16000).data(), 16000);
    for (const std::string& model : {kScript, kProbe, kWeighted}) {
        SCOPED_TRACE(model);
        const auto direct = Recognizer::load(model, "int8");
        const auto derived = Recognizer::load(model, "int8", folder);
        EXPECT_EQ(direct->model().encoderSource(), model + "/encoder-model.int8.onnx");
        EXPECT_EQ(fs::path(derived->model().encoderSource()).parent_path(), fs::path(folder));
        EXPECT_TRUE(derived->model().encoderSource().ends_with(DerivedModelFile::kExtension));
        EXPECT_TRUE(derived->model().derivedFailure().empty());
        if (model == kWeighted) {
            EXPECT_GE(fs::file_size(weightsOf(derived->model().encoderSource())), 1024u * 1024u * 4u);
            EXPECT_LT(fs::file_size(derived->model().encoderSource()), 1024u * 1024u);
        }

        const EncodedAudio a = direct->model().encode(features);
        const EncodedAudio b = derived->model().encode(features);
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.encodedLength, b.encodedLength);
        EXPECT_EQ(a.values, b.values);
        const auto audio = tone(6400);
        const Recognition ra = direct->recognize(audio), rb = derived->recognize(audio);
        EXPECT_EQ(ra.text, rb.text);
        EXPECT_EQ(ra.tokens.tokens, rb.tokens.tokens);
        EXPECT_EQ(ra.tokens.frames, rb.tokens.frames);
    }
}

// A copy that passes its record's check but does not load: the model file is used, the copy goes,
// and the next start does not convert again for nothing.
TEST(DerivedEncoder, aCopyThatDoesNotLoadFallsBackToTheModelFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.filePath("derived").toStdString();
    const std::string copy = Recognizer::load(kScript, "int8", folder)->model().encoderSource();
    ASSERT_TRUE(copy.ends_with(DerivedModelFile::kExtension));
    // Damaged, and the record made to match the damage.
    const std::string damaged = "not a graph";
    writeAll(copy, damaged);
    auto record = nlohmann::json::parse(readAll(copy + ".json"));
    record["bytes"] = damaged.size();
    record["sha256"] = DerivedModelFile::sha256OfFile(copy);
    writeAll(copy + ".json", record.dump());

    const auto expected = Recognizer::load(kScript, "int8")->recognize(tone(6400)).text;
    const auto recognizer = Recognizer::load(kScript, "int8", folder);
    EXPECT_EQ(recognizer->model().encoderSource(), kScript + "/encoder-model.int8.onnx");
    EXPECT_NE(recognizer->model().derivedFailure().find("did not load"), std::string::npos)
        << recognizer->model().derivedFailure();
    EXPECT_EQ(recognizer->recognize(tone(6400)).text, expected);
    // The copy went; the note of why keeps the next start from converting again while the folder
    // has no more room than now (on a disk of its own: see aFailedConversionIsNotRepeated...).
    const std::string base = copy.substr(0, copy.size() - std::string(DerivedModelFile::kExtension).size());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(DerivedModelFile::weightsOf(copy)));
    EXPECT_TRUE(fs::exists(base + DerivedModelFile::kFailureExtension));
}

// A program that writes the copy's weights during a long request gets in before the request's next
// window, not after the kernel's lease-break time: the rest of the request runs from the model file
// and its text is the model file's, never what the writer left.
TEST(DerivedEncoder, aWriterDuringALongRequestGetsInBetweenWindowsAndChangesNoText) {
    struct Case {
        const char* what;
        std::function<void(int fd)> write;
    };
    const std::vector<Case> cases{
        {"cut to nothing", [](int fd) { EXPECT_EQ(::ftruncate(fd, 0), 0); }},
        {"written over",
         [](int fd) {
             struct stat info {};
             ASSERT_EQ(::fstat(fd, &info), 0);
             const std::string garbage(size_t(info.st_size), 'A');
             EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), ssize_t(garbage.size()));
         }},
    };
    const auto audio = tone(50 * 16000); // three windows
    const std::string expected = Recognizer::load(kWeighted, "int8")->recognize(audio).text;
    ASSERT_FALSE(expected.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const auto recognizer = Recognizer::load(kWeighted, "int8", dir.filePath("derived").toStdString());
        const std::string weights = weightsOf(recognizer->model().encoderSource());
        ASSERT_TRUE(fs::exists(weights));
        bool wroteDuringTheRequest = false;
        recognizer->setBetweenWindows([&](size_t window) {
            // A writer that does not wait: its open fails, and the lease break is signalled.
            const int fd = ::open(weights.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (window == 1) {
                EXPECT_LT(fd, 0);
                EXPECT_EQ(errno, EWOULDBLOCK);
            } else if (window == 2 && fd >= 0) {
                c.write(fd);
                wroteDuringTheRequest = true;
            }
            if (fd >= 0)
                ::close(fd);
        });
        const Recognition recognition = recognizer->recognize(audio);
        EXPECT_TRUE(wroteDuringTheRequest);
        EXPECT_EQ(recognition.text, expected);
        EXPECT_EQ(recognizer->model().encoderSource(), kWeighted + "/encoder-model.int8.onnx");
        EXPECT_EQ(recognizer->model().derivedFailure(), Recognizer::kCopyBeingWritten);
    }
}

// A writer that changed nothing (its open failed, or it wrote nothing) does not cost the copy: once
// no program has the weights open for writing, the encoder runs from the copy again. Only a write
// keeps it on the model file.
TEST(DerivedEncoder, theCopyIsGivenUpOnlyWhenItsWeightsChanged) {
    struct Case {
        const char* what;
        std::function<void(int fd)> writer;
        ParakeetModel::CopyReturn then;
    };
    const std::vector<Case> cases{
        {"open for writing that failed", nullptr, ParakeetModel::CopyReturn::back},
        {"opened for writing, nothing written", [](int) {}, ParakeetModel::CopyReturn::back},
        {"one byte written over with the same",
         [](int fd) {
             const std::string bytes = readAll("/proc/self/fd/" + std::to_string(fd));
             ASSERT_FALSE(bytes.empty());
             EXPECT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
         },
         ParakeetModel::CopyReturn::changed},
        {"cut short", [](int fd) { EXPECT_EQ(::ftruncate(fd, 1), 0); }, ParakeetModel::CopyReturn::changed},
    };
    const auto audio = tone(6400);
    const std::string expected = Recognizer::load(kWeighted, "int8")->recognize(audio).text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const auto recognizer = Recognizer::load(kWeighted, "int8", dir.filePath("derived").toStdString());
        ParakeetModel& model = recognizer->model();
        const std::string copy = model.encoderSource();
        ASSERT_TRUE(copy.ends_with(DerivedModelFile::kExtension));
        EXPECT_EQ(model.returnToDerivedCopy(), ParakeetModel::CopyReturn::none);

        int fd = ::open(weightsOf(copy).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_LT(fd, 0);
        EXPECT_TRUE(model.derivedCopyChanging());
        model.leaveDerivedCopy(Recognizer::kCopyBeingWritten);
        EXPECT_TRUE(model.awaitingDerivedCopy());
        if (c.writer) {
            fd = ::open(weightsOf(copy).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(model.returnToDerivedCopy(), ParakeetModel::CopyReturn::waiting);
            c.writer(fd);
            ::close(fd);
        }
        EXPECT_EQ(model.returnToDerivedCopy(), c.then);
        EXPECT_FALSE(model.awaitingDerivedCopy());
        if (c.then == ParakeetModel::CopyReturn::back) {
            EXPECT_EQ(model.encoderSource(), copy);
            EXPECT_TRUE(model.derivedFailure().empty());
            // Held again: the next writer is noticed as the first was.
            EXPECT_LT(::open(weightsOf(copy).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
            EXPECT_TRUE(model.derivedCopyChanging());
        } else {
            EXPECT_EQ(model.encoderSource(), kWeighted + "/encoder-model.int8.onnx");
        }
        EXPECT_EQ(recognizer->recognize(audio).text, expected);
    }
}

// Where no copy can be written, the worker still recognises from the model file and says why.
TEST(DerivedEncoder, unwritableFolderFallsBackToTheModelFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string blocked = dir.filePath("file").toStdString();
    writeAll(blocked, "a file where the folder would be");
    const auto recognizer = Recognizer::load(kScript, "int8", blocked + "/derived");
    EXPECT_EQ(recognizer->model().encoderSource(), kScript + "/encoder-model.int8.onnx");
    EXPECT_FALSE(recognizer->model().derivedFailure().empty());
    EXPECT_EQ(recognizer->recognize(tone(6400)).text,
              Recognizer::load(kScript, "int8")->recognize(tone(6400)).text);
}

} // namespace
} // namespace hlv::speech
