/*
 * A frame widget made once per model and redrawn many times: the page creates it, keeps the
 * pointer and hands it a fresh ModelCard on each redraw.
 */
#pragma once

#include "HLVPrototype/Shell/Tabs/SpeechModels/ModelCard.h"

#include <QFrame>

#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace hlv {

// One model card; apply() redraws it in place from a card derived anew.
class ModelCardView : public QFrame {
    Q_OBJECT
public:
    explicit ModelCardView(const QString& objectName, QWidget* parent = nullptr);

    // SpeechModelsPage::sync() passes the tab model's current downloadServiceAvailable() here with
    // each card, so a changed answer reaches the view without building it again.
    void apply(const ModelCard& card, bool downloadService);

private:
    QLayout* buildHeader();
    QLayout* buildRows();
    QLayout* buildActions();
    QWidget* buildVerifying();
    QWidget* buildProgress();

    // Holds a card as a value, including the std::function actions set by the tab model, so
    // whatever those actions capture must live as long as they can be called.
    ModelCard m_card;
    QToolButton* m_badge = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_state = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> m_rows;
    QWidget* m_verifying = nullptr;
    QWidget* m_progress = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QLabel* m_progressLabel = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_select = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_reveal = nullptr;
};

} // namespace hlv
