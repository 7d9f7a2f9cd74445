/*
 * Turns the settings and the state of the model managers into plain values that the page can draw:
 * texts, flags, progress and the actions behind the buttons. Each query reads its sources afresh,
 * so a result is a snapshot that is right only until the next change, and the caller has to ask
 * again. Nothing is written by the queries themselves; changes happen when a download or cancel
 * method, or an action stored in a card, is called. Those actions hold references to the managers,
 * the settings or the revealer, which must therefore outlive the cards.
 */
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsTabModel.h"

#include "HLVPrototype/Core/HLVAppIdentity.h"
#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Services/LocalModelServers.h"
#include "HLVPrototype/Shell/Services/PermissionPlatform.h"
#include "HLVPrototype/Shell/Services/RefinementAssets.h"
#include "HLVPrototype/Shell/Services/SmartModelInventory.h"
#include "HLVPrototype/Shell/Services/SpeechModelControl.h"
#include "HLVPrototype/Shell/Tabs/SettingsViewModel.h"

#include <algorithm>

namespace hlv {

// The view and the revealer are stored as references and must outlive this object. The function
// may be empty; downloadServiceAvailable() allows for that.
SpeechModelsTabModel::SpeechModelsTabModel(SettingsViewModel& view, FileRevealer& revealer,
                                           std::function<QVariantMap()> infoDictionary)
    : m_view(view), m_revealer(revealer), m_infoDictionary(std::move(infoDictionary)) {}

// There is no default label, so a compiler that checks switches over enums can point out a new
// model without a title. The empty string after the switch answers a value outside the listed
// cases.
QString SpeechModelsTabModel::displayTitle(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return QStringLiteral("Qwen3 0.6B Q8 \u00b7 Fast baseline");
    case SmartLocalModel::qwen17:
        return QStringLiteral("Qwen3 1.7B Q8 \u00b7 Balanced");
    case SmartLocalModel::qwen4:
        return QStringLiteral("Qwen3 4B Q4 \u00b7 Best quality");
    case SmartLocalModel::gemma4E2B:
        return QStringLiteral("Gemma 4 E2B Q4 \u00b7 Recommended");
    }
    return {};
}

QString SpeechModelsTabModel::size(SmartLocalModel model) {
    return sizeLabel(model);
}

// Returns text rather than a number, as one entry is a range with its own condition.
// smartModelCard() appends the rest of the sentence, so "~0.62 s" becomes "~0.62 s added ·
// typical, not measured on this computer". Keep these entries free of a closing full stop.
QString SpeechModelsTabModel::measuredTime(SmartLocalModel model) {
    switch (model) {
    case SmartLocalModel::qwen06:
        return QStringLiteral("~0.62 s");
    case SmartLocalModel::qwen17:
        return QStringLiteral("~0.73 s");
    case SmartLocalModel::qwen4:
        return QStringLiteral("~1.37 s");
    case SmartLocalModel::gemma4E2B:
        return QStringLiteral("~0.71\u20130.76 s per 40-word request");
    }
    return {};
}

SpeechModelsTabModel::Recommendation SpeechModelsTabModel::recommendation() const {
    const SmartModelRecommendation recommendation = m_view.settings().smartModelRecommendation();
    return Recommendation{recommendation.title, recommendation.detail};
}

bool SpeechModelsTabModel::showsRoutingCard() const {
    return m_view.settings().smartRefinementRouting() == SmartRefinementRoutingMode::automaticByLanguage;
}

// The Russian row depends on whether SAGE is ready, and the English and Mixed rows name the model
// selected in the settings. The order and the count of three matter: the page fills its fixed rows
// by index.
std::vector<SpeechModelsTabModel::RoutingRow> SpeechModelsTabModel::routingRows() const {
    const bool sage = m_view.smartModels().sageReady();
    const QString selected = displayTitle(m_view.settings().smartLocalModel());
    return {
        {QStringLiteral("Russian"), sage ? QStringLiteral("SAGE 95M") : QStringLiteral("Original text"),
         sage ? QStringLiteral("Selected \u00b7 ~0.01\u20130.04 s warm")
              : QStringLiteral("SAGE 95M candidate \u00b7 not installed")},
        {QStringLiteral("English"), selected, QStringLiteral("Conservative mode")},
        {QStringLiteral("Mixed"), selected, QStringLiteral("Multilingual Conservative")},
    };
}

// The slot starts at none and is chosen only while SAGE is not ready, so a ready card shows
// neither progress nor a download button. Otherwise the first match wins: verification, then a
// running download, then the offer to download.
SpeechModelsTabModel::SageCard SpeechModelsTabModel::sageCard() const {
    const SmartModelInventory& smart = m_view.smartModels();
    SageCard card;
    card.ready = smart.sageReady();
    card.symbol = card.ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("arrow.down.circle");
    card.stateLabel = card.ready ? QStringLiteral("Ready") : QStringLiteral("Not downloaded");
    card.status = smart.sageStatus();
    if (!card.ready) {
        // This flag comes from the speech model's control, not from the inventory that downloads
        // SAGE. Because it is tested first, neither Stop nor the download button is offered while
        // it is set.
        if (m_view.models().isVerifyingCore()) {
            card.slot = ModelCard::Slot::verifying;
        } else if (smart.isDownloadingSage()) {
            card.slot = ModelCard::Slot::progress;
            // Keeps the fraction within what the page's bar can show: 1.02 becomes 1.0, which the
            // page turns into 1000, the bar's maximum.
            card.progressValue = std::clamp(smart.sageDownloadProgress(), 0.0, 1.0);
            card.progressLabel = ModelCard::progressLabel(smart.sageDownloadProgress());
        } else {
            // Offered whatever the model-download service says.
            card.slot = ModelCard::Slot::download;
        }
    }
    return card;
}

void SpeechModelsTabModel::downloadSage() {
    m_view.smartModels().downloadSage();
}

void SpeechModelsTabModel::cancelSageDownload() {
    m_view.smartModels().cancelSageDownload();
}

// Describes the speech model with data read now and actions that run later. The lambdas capture
// the control and the revealer rather than this, so they do not depend on the tab model staying
// alive.
ModelCard SpeechModelsTabModel::parakeetCard() const {
    SpeechModelControl& models = m_view.models();
    ModelCard card;
    card.title = QStringLiteral("Parakeet TDT 0.6B v3");
    card.role = QStringLiteral("Speech recognition");
    // A refresh has replaced the status of a failed download: its reason stays in view.
    const QString failure = models.downloadFailure();
    // The failure wins only if there is one, no download is running and the model is not ready.
    // Starting another download therefore brings the live status back at once, even if the old
    // reason is still recorded.
    card.status = failure.isEmpty() || models.isDownloading() || models.isReady() ? models.status() : failure;
    card.ready = models.isReady();
    // This card sets no select action, as there is no choice between speech models here; being
    // ready is what marks it as selected.
    card.selected = models.isReady();
    card.size = QStringLiteral("469 MB");
    card.runtime = QStringLiteral("ONNX Runtime \u00b7 CPU");
    card.processingTime = QStringLiteral("Varies with recording length");
    card.path = models.activeModelPath();
    card.chooseTitle = QStringLiteral("Import Verified Parakeet Folder\u2026");
    card.refresh = [&models] { models.refresh(); };
    card.choose = [&models] { models.chooseExistingModelFolder(); };
    // The path is looked up at the click, not when the card is made, so a folder imported since
    // the last redraw is the one revealed. smartModelCard() instead fixes its path when the card
    // is derived.
    card.reveal = [&models, &revealer = m_revealer] { revealer.reveal(models.activeModelPath()); };
    // A load failure counts as damage only while the model is not ready, so a reason left over
    // from before a successful load does not bring up the repair title.
    card.damaged = !card.ready && !models.loadFailure().isEmpty();
    // A repair fetches only the files that fail verification, not the whole model's size.
    card.downloadTitle =
        card.damaged ? QStringLiteral("Download Again") : QStringLiteral("Download Parakeet \u00b7 469 MB");
    card.downloading = models.isDownloading();
    card.verifying = models.isVerifyingCore();
    card.download = [&models] { models.downloadRecommendedModel(); };
    card.cancelDownload = [&models] { models.cancelDownload(); };
    card.progress = models.downloadProgress();
    return card;
}

// Walks the known cases and keeps those that are ready, so the set passed on holds nothing outside
// the enum. The selected model and the installed set are what the order is worked out from;
// readiness or selection changing can therefore move cards.
std::vector<SmartLocalModel> SpeechModelsTabModel::orderedSmartModels() const {
    const QSet<SmartLocalModel> ready = m_view.smartModels().readyModels();
    QSet<SmartLocalModel> installed;
    for (SmartLocalModel model : allCases<SmartLocalModel>())
        if (ready.contains(model))
            installed.insert(model);
    return orderedForDisplay(m_view.settings().smartLocalModel(), installed);
}

// The checks run from the most basic condition to the most specific, and the first that applies
// gives the text. A missing model gets the inventory's status, an installed one that is not
// selected reads "Installed", and a selected one with correction off says so. Only past these does
// the server's state matter.
QString SpeechModelsTabModel::smartModelStatus(SmartLocalModel model) const {
    // Read so that the text is computed again on every tick of the window.
    (void)m_view.modelStatusRefresh();
    const SmartModelInventory& smart = m_view.smartModels();
    const SettingsRepository& settings = m_view.settings();
    if (!smart.readyModels().contains(model))
        return smart.status(model);
    if (model != settings.smartLocalModel())
        return QStringLiteral("Installed");
    if (!settings.smartFormatting())
        return QStringLiteral("Selected \u00b7 Smart correction off");
    // Reached only for the installed, selected model with correction on. Idle reads the same as
    // the fallback below, so a server that has not begun preparing shows nothing alarming.
    switch (m_view.servers().preparationStatus(model)) {
    case QwenPreparationStatus::idle:
        return QStringLiteral("Installed");
    case QwenPreparationStatus::preparing:
        return QStringLiteral("Preparing for fast dictation\u2026");
    case QwenPreparationStatus::ready:
        return QStringLiteral("Ready \u00b7 kept warm in memory");
    case QwenPreparationStatus::failed:
        return QStringLiteral("Preparation failed \u00b7 original text remains available");
    }
    return QStringLiteral("Installed");
}

// Combines the state of one model with its fixed texts. The actions capture the model and the path
// by value, since both are locals that end with this call, and the managers by reference.
ModelCard SpeechModelsTabModel::smartModelCard(SmartLocalModel model) const {
    SmartModelInventory& smart = m_view.smartModels();
    SettingsRepository& settings = m_view.settings();
    const bool ready = smart.readyModels().contains(model);
    const QString path = m_view.assets().smartLocalModelPath(model);
    ModelCard card;
    card.title = displayTitle(model);
    card.role = QStringLiteral("Punctuation and capitalization");
    card.status = smartModelStatus(model);
    card.ready = ready;
    card.selected = settings.smartLocalModel() == model;
    card.size = size(model);
    card.runtime = QStringLiteral("llama.cpp \u00b7 b10448");
    // The figures come from the developers' machines; nothing is timed on this one.
    card.processingTime =
        measuredTime(model) + QStringLiteral(" added \u00b7 typical, not measured on this computer");
    card.path = path;
    card.chooseTitle = QStringLiteral("Choose Model File\u2026");
    card.refresh = [&smart] { smart.refresh(); };
    card.choose = [&smart, model] { smart.chooseExistingModel(model); };
    card.reveal = [&revealer = m_revealer, path] { revealer.reveal(path); };
    // Warming the newly selected model is the window's change reaction's job.
    if (ready)
        card.select = [&settings, model] { settings.setSmartLocalModel(model); };
    card.downloadTitle = QStringLiteral("Download \u00b7 ") + size(model);
    card.downloading = smart.downloadingModels().contains(model);
    // One flag shared by the speech model's card and the Smart Local cards, so they enter and
    // leave the verifying state together.
    card.verifying = m_view.models().isVerifyingCore();
    card.download = [&smart, model] { smart.download(model); };
    card.cancelDownload = [&smart, model] { smart.cancelDownload(model); };
    // The progress is optional; a model without a figure counts as 0.
    card.progress = smart.modelDownloadProgress(model).value_or(0);
    return card;
}

// Calling an empty std::function would throw, so an empty map stands in when none was given. The
// result is not cached: each call reads the dictionary again, and the answer is whether a service
// name could be derived from it.
bool SpeechModelsTabModel::downloadServiceAvailable() const {
    return HLVAppIdentity::downloaderServiceName(m_infoDictionary ? m_infoDictionary() : QVariantMap())
        .has_value();
}

} // namespace hlv
