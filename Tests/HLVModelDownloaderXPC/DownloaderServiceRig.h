#pragma once

#include "DownloadTestTables.h"
#include "FakeTransferEngine.h"

#include "../HLVDownloadManifest/ManifestFixtures.h"

#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>

namespace hlv::test {

// The download service over transfers, delays and a network path the test drives by hand,
// keeping its files in a temporary folder; the manifest lists `files` at a fake hub.
struct DownloaderServiceRig {
    explicit DownloaderServiceRig(std::map<std::string, std::string> files) : tableData{std::move(files)} {}

    DownloadTestTables tableData;
    ScopedManifestTables tables{tableData.tables("https://hub.example/")};
    QTemporaryDir folder;
    FakeTransferEngine engine;
    VirtualDelayScheduler scheduler;
    FakeNetworkPath network;
    std::unique_ptr<ModelDownloaderService> service = std::make_unique<ModelDownloaderService>(
        engine, scheduler, network, folder.path().toStdString(), folder.path().toStdString());
};

} // namespace hlv::test
