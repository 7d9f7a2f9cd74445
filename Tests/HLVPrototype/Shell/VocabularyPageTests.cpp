/*
 * Types into a VocabularyPage and checks what arrives in the settings, in the vocabulary file and
 * in the storage warning. Each edit goes from the editor to the settings and on to the file, which
 * needs a key from the rig's key store; the outcome comes back as a storage status that shows or
 * hides the warning. Changes made in the settings flow the other way, into the editor. Tests make
 * the key store fail to separate the text in memory from the text on disk.
 */
#include "HLVPrototype/Shell/Tabs/Vocabulary/VocabularyPage.h"
#include "SettingsRig.h"
#include "TabPicture.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace hlv;
using namespace hlv::test;

namespace {

// The page is built on the base's settings, which exist before it. The two pointers are looked up
// by object name, belong to the page and are null if a name changes.
struct VocabularyRig : SettingsRig {
    VocabularyPage page{settings};
    QPlainTextEdit* editor = page.findChild<QPlainTextEdit*>(QStringLiteral("vocabularyEditor"));
    QLabel* warning = page.findChild<QLabel*>(QStringLiteral("storageWarning"));
    // Only the path: no file exists there until a write succeeds.
    QString file = dir.filePath(QStringLiteral("vocabulary.sealed"));

    VocabularyRig() { page.resize(560, 360); }
    bool warns() const { return warning->isVisibleTo(&page); }
};

// A key store that cannot make keys fails the write; the next write that works clears it.
TEST(VocabularyPage, WarningFollowsAFailingAndARecoveringSecureStore) {
    VocabularyRig rig;
    ASSERT_NE(rig.editor, nullptr);
    ASSERT_NE(rig.warning, nullptr);
    EXPECT_FALSE(rig.warns());
    // Compares the text after the first double space, so whatever stands before it is left out of
    // the check.
    EXPECT_EQ(rig.warning->text().section(QStringLiteral("  "), 1),
              "Secure local storage is unavailable, so changes made now are lost when Halvane quits. "
              "Unlock your keyring, or install a Secret Service keyring (such as GNOME Keyring), to keep "
              "them.");

    rig.vocabularyKeys->createFailure = -25308;
    const QString line = QStringLiteral("postgresql = ") + QStringLiteral("PostgreSQL");
    rig.editor->setPlainText(line);
    // The failed write does not undo the edit: the settings hold the new text although no file was
    // made.
    EXPECT_EQ(rig.settings.personalVocabulary(), line);
    EXPECT_EQ(rig.settings.vocabularyStorageStatus(), SecureStorageStatus::unavailable);
    EXPECT_TRUE(rig.warns());
    EXPECT_FALSE(QFile::exists(rig.file));
    saveTabPicture(rig.page, QStringLiteral("vocabulary-warning"));

    // Edits still reach the text dictation uses while the warning shows.
    rig.editor->appendPlainText(QStringLiteral("k8s = Kubernetes"));
    EXPECT_EQ(rig.settings.personalVocabulary(), line + QStringLiteral("\nk8s = Kubernetes"));

    rig.vocabularyKeys->createFailure.reset();
    // The blanks are an edit, and so bring the next write, but add no rule. The text as a whole
    // still holds rules, so the file is written and not erased.
    rig.editor->appendPlainText(QStringLiteral("   "));
    EXPECT_EQ(rig.settings.vocabularyStorageStatus(), SecureStorageStatus::available);
    EXPECT_FALSE(rig.warns());
    EXPECT_TRUE(QFile::exists(rig.file));
    saveTabPicture(rig.page, QStringLiteral("vocabulary"));
}

// White space alone holds no rule: it is stored as no vocabulary at all, and the file is erased,
// while the editor keeps what was typed so the next character lands after it.
TEST(VocabularyPage, EmptyOrBlankTextErasesTheFile) {
    for (const QString& blank :
         {QString(), QStringLiteral("   "), QStringLiteral("\n\n"), QStringLiteral(" \t \n ")}) {
        VocabularyRig rig;
        const std::string where = blank.toStdString();
        // Stores a real rule first, so that there is a file for the blank text to erase.
        rig.editor->setPlainText(QStringLiteral("a = b"));
        ASSERT_TRUE(QFile::exists(rig.file)) << where;
        rig.editor->setPlainText(blank);
        EXPECT_EQ(rig.settings.personalVocabulary(), QString()) << where;
        EXPECT_FALSE(QFile::exists(rig.file)) << where;
        EXPECT_FALSE(rig.warns()) << where;
        // Editor and settings differ on purpose here. Copying the empty vocabulary back into the
        // editor would wipe the blanks just typed.
        EXPECT_EQ(rig.editor->toPlainText(), blank) << where;
        // setPlainText() leaves the cursor at the start, so it has to be moved before typing after
        // the blanks.
        rig.editor->moveCursor(QTextCursor::End);
        rig.editor->insertPlainText(QStringLiteral("x = y"));
        // Once there is a rule the blanks count again: three spaces and then "x = y" are stored
        // with the spaces in front.
        EXPECT_EQ(rig.settings.personalVocabulary(), blank + QStringLiteral("x = y")) << where;
        EXPECT_TRUE(QFile::exists(rig.file)) << where;
    }
}

TEST(VocabularyPage, EditorFollowsTheSettingsAndKeepsItsCursorWhileTyping) {
    VocabularyRig rig;
    rig.settings.setPersonalVocabulary(QStringLiteral("a = b"));
    EXPECT_EQ(rig.editor->toPlainText(), "a = b");
    QTextCursor cursor = rig.editor->textCursor();
    // Position 1 lies after the "a", so typing "x" gives "ax = b" with the cursor at 2. Setting
    // the whole text again on the way back from the settings would throw the cursor to 0.
    cursor.setPosition(1);
    rig.editor->setTextCursor(cursor);
    rig.editor->insertPlainText(QStringLiteral("x"));
    EXPECT_EQ(rig.settings.personalVocabulary(), "ax = b");
    EXPECT_EQ(rig.editor->textCursor().position(), 2);
}

} // namespace

// An unreadable stored vocabulary shows the warning from the start and is never overwritten.
TEST(VocabularyPage, UnreadableStoredVocabularyWarnsAtOnce) {
    // Writes a good file first. This rig must live to the end, since the second repository uses
    // its folder and key store.
    SettingsRig first;
    first.settings.setPersonalVocabulary(QStringLiteral("stored = Stored"));
    // Set after the write, so the file itself is sound and only the key cannot be looked up.
    first.vocabularyKeys->lookupFailure = -25308;
    InMemoryUserDefaults defaults;
    NotificationCenter center;
    const QString file = first.dir.filePath(QStringLiteral("vocabulary.sealed"));
    // Read before the second repository exists, so a write made while it is being built would show
    // up as well.
    const QByteArray before = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    SettingsRepository settings(
        defaults, file, first.vocabularyKeys, true, [](SmartLocalModel) { return true; }, center);
    VocabularyPage page(settings);
    EXPECT_TRUE(page.findChild<QLabel*>(QStringLiteral("storageWarning"))->isVisibleTo(&page));
    page.findChild<QPlainTextEdit*>(QStringLiteral("vocabularyEditor"))->setPlainText(QStringLiteral("new"));
    // The edit counts for this run, although the file below must keep its old bytes.
    EXPECT_EQ(settings.personalVocabulary(), "new");
    EXPECT_TRUE(page.findChild<QLabel*>(QStringLiteral("storageWarning"))->isVisibleTo(&page));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}
