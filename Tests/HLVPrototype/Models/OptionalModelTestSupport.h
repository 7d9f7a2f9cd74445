#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Models/Downloads/HTTPDownloadControl.h"
#include "HLVPrototype/Models/Downloads/ModelDownloadRunner.h"
#include "HLVPrototype/Models/Downloads/QwenModelDownload.h"
#include "HLVPrototype/Models/Downloads/SageModelDownload.h"
#include "ModelTestFiles.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hlv::test {

// The optional files of the manifest, each with contents made at run time.
struct OptionalModelFixture {
    std::map<std::string, QByteArray> contents; // by asset identifier

    OptionalModelFixture() {
        ManifestTables tables;
        const auto add = [&](const std::string& identifier, int size) {
            const QByteArray bytes =
                QByteArrayLiteral("GGUF") + contentsFor(QString::fromStdString(identifier), size);
            contents[identifier] = bytes;
            tables.optional.push_back({identifier, "http://hub.test/" + identifier,
                                       sha256Hex(bytes).toStdString(), std::nullopt, std::nullopt});
        };
        for (SmartLocalModel model : allCases<SmartLocalModel>())
            add(QwenModelDownload::assetIdentifier(model), 6'000);
        for (const std::string& file : SageModelDownload::files())
            add(SageModelDownload::assetIdentifier(file), 3'000);
        tables.all = tables.optional;
        HLVDownloadManifest::setTablesForTesting(tables);
    }
    ~OptionalModelFixture() { HLVDownloadManifest::setTablesForTesting(std::nullopt); }
};

// The download client as the installers see it: writes the fixture's bytes to the destination
// (or other bytes, or part of them), fails, or ends as cancelled; records every request. Runs on
// whatever thread calls it.
class FakeFileDownload {
public:
    struct Request {
        std::string url;
        std::string destination;
        std::string asset;
        std::string sha256;
    };

    std::map<std::string, QByteArray> served;      // by asset identifier
    std::map<std::string, DownloadError> failures; // a part is written first, then the error
    std::map<std::string, QByteArray> replaced;    // written instead, reported as success
    // Called before each transfer with its destination and control.
    std::function<void(const std::string& asset, const std::string& destination,
                       const std::shared_ptr<HTTPDownloadControl>&)>
        during;

    ModelDownloadRunner::FileDownload function() {
        return [this](const std::string& url, const std::string& destination, const std::string& asset,
                      const std::string& sha256, const std::shared_ptr<HTTPDownloadControl>& control,
                      std::stop_token stop) -> std::optional<DownloadError> {
            {
                std::lock_guard lock(m_lock);
                m_requests.push_back({url, destination, asset, sha256});
            }
            if (during)
                during(asset, destination, control);
            QByteArray bytes = served.count(asset) ? served.at(asset) : QByteArray();
            if (const auto it = replaced.find(asset); it != replaced.end())
                bytes = it->second;
            const auto failure = failures.find(asset);
            if (failure != failures.end())
                bytes = bytes.left(bytes.size() / 2); // a partial transfer
            QFile file(QFile::decodeName(destination.c_str()));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
                return posixError(EIO);
            file.close();
            if (stop.stop_requested())
                return cancellationError();
            if (failure != failures.end())
                return failure->second;
            return std::nullopt;
        };
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Request> m_requests;
};

// Every entry below `folder` (relative paths, sorted); empty when it does not exist.
inline QStringList entriesBelow(const QString& folder) {
    QStringList out;
    QDir dir(folder);
    if (!dir.exists())
        return out;
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        out.append(name);
        for (const QString& inner : entriesBelow(dir.filePath(name)))
            out.append(name + QLatin1Char('/') + inner);
    }
    return out;
}

} // namespace hlv::test
