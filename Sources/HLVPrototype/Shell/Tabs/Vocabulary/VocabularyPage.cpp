#include "HLVPrototype/Shell/Tabs/Vocabulary/VocabularyPage.h"

#include "HLVPrototype/Settings/SettingsRepository.h"
#include "HLVPrototype/Shell/Kit/SettingsWidgets.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace hlv {

namespace sw = settings_widgets;

namespace {

// White space alone holds no rule: such a vocabulary is stored as none, its file erased.
QString storedForm(const QString& text) {
    return text.trimmed().isEmpty() ? QString() : text;
}

} // namespace

VocabularyPage::VocabularyPage(SettingsRepository& settings, QWidget* parent)
    : QWidget(parent), m_settings(settings) {
    setObjectName(QStringLiteral("vocabularySettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = sw::headline(QStringLiteral("Personal vocabulary"), this);
    heading->setObjectName(QStringLiteral("vocabularyHeading"));
    column->addWidget(heading);
    auto* help = sw::caption(QString::fromUtf8(helpLine), this);
    help->setObjectName(QStringLiteral("vocabularyHelp"));
    column->addWidget(help);
    m_warning = sw::storageWarning(this);
    column->addWidget(m_warning);

    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("vocabularyEditor"));
    m_editor->setAccessibleName(QStringLiteral("Personal vocabulary"));
    m_editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setStyleSheet(QStringLiteral("#vocabularyEditor { border: 1px solid palette(mid); }"));
    // Tab and Shift+Tab move on through the window as in every other field; a tab can still be pasted.
    m_editor->setTabChangesFocus(true);
    column->addWidget(m_editor, 1);

    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = storedForm(m_editor->toPlainText());
        if (text != m_settings.personalVocabulary())
            m_settings.setPersonalVocabulary(text);
    });
    connect(&m_settings, &SettingsRepository::personalVocabularyChanged, this, [this] { sync(); });
    connect(&m_settings, &SettingsRepository::vocabularyStorageStatusChanged, this, [this] { sync(); });
    sync();
}

void VocabularyPage::sync() {
    settings_widgets::showStorageStatus(m_warning, m_settings.vocabularyStorageStatus());
    // Only a text from elsewhere replaces the editor's, so typing keeps its cursor.
    if (storedForm(m_editor->toPlainText()) != m_settings.personalVocabulary())
        m_editor->setPlainText(m_settings.personalVocabulary());
}

} // namespace hlv
