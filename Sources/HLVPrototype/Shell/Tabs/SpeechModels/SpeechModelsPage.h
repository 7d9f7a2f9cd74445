#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"
#include "HLVPrototype/Shell/Tabs/SpeechModels/SpeechModelsTabModel.h"

#include <QStringList>
#include <QWidget>

#include <map>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace hlv {

class FileRevealer;
class ModelCardView;
class SettingsViewModel;

// The Speech Models tab's column. It redraws from the settings and both model managers on every
// change they announce and on every tick of the window, which keeps the servers' state current.
class SpeechModelsPage : public QWidget {
    Q_OBJECT
public:
    SpeechModelsPage(SettingsViewModel& view, FileRevealer& revealer,
                     std::function<QVariantMap()> infoDictionary, QWidget* parent = nullptr);

    const SpeechModelsTabModel& model() const { return m_model; }
    void sync();
    // Object names of the Smart Local cards, top to bottom.
    QStringList smartCardOrder() const;

private:
    QWidget* buildRecommendation();
    QWidget* buildRouting();
    QWidget* buildSage();

    SettingsViewModel& m_view;
    SpeechModelsTabModel m_model;
    QLabel* m_recommendationTitle = nullptr;
    QLabel* m_recommendationText = nullptr;
    QWidget* m_routing = nullptr;
    std::vector<std::tuple<QLabel*, QLabel*, QLabel*>> m_routingRows;
    QLabel* m_sageSymbol = nullptr;
    QLabel* m_sageState = nullptr;
    QLabel* m_sageStatus = nullptr;
    QWidget* m_sageVerifying = nullptr;
    QWidget* m_sageProgress = nullptr;
    QProgressBar* m_sageBar = nullptr;
    QLabel* m_sageProgressLabel = nullptr;
    QPushButton* m_sageDownload = nullptr;
    ModelCardView* m_parakeet = nullptr;
    QVBoxLayout* m_smartCards = nullptr;
    std::map<SmartLocalModel, ModelCardView*> m_smartCardViews;
};

} // namespace hlv
