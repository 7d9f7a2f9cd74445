#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace hlv {

class SettingsRepository;

// The Vocabulary tab: an editor bound to the personal vocabulary, written at every edit, with the
// storage warning while the encrypted vocabulary file cannot be used.
class VocabularyPage : public QWidget {
    Q_OBJECT
public:
    explicit VocabularyPage(SettingsRepository& settings, QWidget* parent = nullptr);

    static constexpr const char* helpLine = "One replacement per line, for example: postgresql = PostgreSQL";

    void sync();

private:
    SettingsRepository& m_settings;
    QLabel* m_warning = nullptr;
    QPlainTextEdit* m_editor = nullptr;
};

} // namespace hlv
