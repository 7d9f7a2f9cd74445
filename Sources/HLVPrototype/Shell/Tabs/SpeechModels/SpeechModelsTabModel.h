#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCard.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace hlv {

class FileRevealer;
class SettingsViewModel;

// The Speech Models tab: the recommendation, the routing card, the SAGE card, the speech model's
// card and one card per Smart Local model, all derived from the settings and the two model
// managers at every redraw. It keeps nothing. Main thread only.
class SpeechModelsTabModel {
public:
    // `revealer` shows a model's file; `infoDictionary` is read at every redraw to tell whether
    // this build can download models.
    SpeechModelsTabModel(SettingsViewModel& view, FileRevealer& revealer,
                         std::function<QVariantMap()> infoDictionary);

    struct Recommendation {
        QString title;
        QString explanation;
    };
    Recommendation recommendation() const;

    struct RoutingRow {
        QString language;
        QString destination;
        QString detail;
    };
    // Only while routing goes by language.
    bool showsRoutingCard() const;
    std::vector<RoutingRow> routingRows() const;

    struct SageCard {
        bool ready = false;
        QString symbol;
        QString stateLabel;
        QString status;
        ModelCard::Slot slot = ModelCard::Slot::none;
        QString progressLabel;
        double progressValue = 0;
    };
    SageCard sageCard() const;
    void downloadSage();
    void cancelSageDownload();

    ModelCard parakeetCard() const;
    std::vector<SmartLocalModel> orderedSmartModels() const;
    QString smartModelStatus(SmartLocalModel model) const;
    ModelCard smartModelCard(SmartLocalModel model) const;
    bool downloadServiceAvailable() const;

    // Fixed values of the Smart Local models.
    static QString displayTitle(SmartLocalModel model);
    static QString size(SmartLocalModel model);
    static QString measuredTime(SmartLocalModel model);

    static constexpr const char* subtitle = "Speech recognition and optional writing models run locally.";
    static constexpr const char* sageTitle = "SAGE FredT5 Distilled 95M";
    static constexpr const char* sageSubtitle = "Recommended for Russian punctuation and capitalization";
    static constexpr const char* sageDownloadTitle = "Download SAGE \u00b7 120 MB";
    static constexpr const char* sageNote =
        "MIT \u00b7 native ONNX \u00b7 verified before activation \u00b7 used "
        "automatically for Russian when Automatic by Language is enabled.";
    static constexpr const char* importNote = "Local import accepts only the complete Parakeet TDT 0.6B v3 "
                                              "release verified by Halvane. It does not "
                                              "load arbitrary Whisper or other speech-recognition models.";

private:
    SettingsViewModel& m_view;
    FileRevealer& m_revealer;
    std::function<QVariantMap()> m_infoDictionary;
};

} // namespace hlv
