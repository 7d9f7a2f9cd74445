#include "HLVPrototype/Shell/Kit/QtFilePicker.h"

#include "TestSupport/TestHelpers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace hlv;
using namespace hlv::test;

namespace {

// Answers the modal dialog once it is up, the way a user would. A dialog still up after an
// answer is answered again, and one still up after 10 s is closed with a failure, so a stuck
// dialog fails the test instead of hanging it.
void whenDialogShows(std::function<void(QFileDialog&)> answer) {
    auto* timer = new QTimer(qApp);
    const auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, waited, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (waited->elapsed() > 10000) {
            ADD_FAILURE() << "the file dialog did not close after it was answered";
            timer->stop();
            timer->deleteLater();
            static_cast<QDialog*>(dialog)->reject();
            return;
        }
        timer->setInterval(100);
        answer(*dialog);
        if (!dialog->isVisible()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Types the name into the dialog's file name field and accepts, as a user does. selectFile()
// leaves that field alone while it has the keyboard focus, which it gets once the dialog's window
// is active: on a slow machine the answer came after that and the dialog never accepted.
void typeAndAccept(QFileDialog& dialog, const QString& folder, const QString& name) {
    dialog.setDirectory(folder);
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(name);
    static_cast<QDialog&>(dialog).accept(); // as the dialog's own button does
}

void savePicture(QWidget& widget, const char* name) {
    const QString folder = QStringLiteral(HLV_BINARY_DIR) + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(folder));
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(widget.palette().color(QPalette::Window));
    QPainter painter(&image);
    widget.render(&painter);
    painter.end();
    EXPECT_TRUE(image.save(folder + "/" + name + ".png")) << name;
}

TEST(QtFilePicker, ChoosesOneExistingFileOfAnyType) {
    QTemporaryDir dir;
    const QString chosen = dir.filePath(builtAtRunTime(QStringLiteral("model.bin")));
    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString title = builtAtRunTime(QStringLiteral("Choose Qwen3 4B Q4 · Best quality GGUF model"));
    QString seenTitle;
    QFileDialog::FileMode seenMode = QFileDialog::Directory;
    QStringList seenFilters;
    whenDialogShows([&](QFileDialog& dialog) {
        seenTitle = dialog.windowTitle();
        seenMode = dialog.fileMode();
        seenFilters = dialog.nameFilters();
        dialog.setDirectory(dir.path());
        dialog.selectFile(chosen);
        savePicture(dialog, "file-picker-choose-model");
        typeAndAccept(dialog, dir.path(), QFileInfo(chosen).fileName());
    });

    QtFilePicker picker;
    EXPECT_EQ(picker.chooseFile(title), chosen);
    EXPECT_EQ(seenTitle, title);
    EXPECT_EQ(seenMode, QFileDialog::ExistingFile);
    EXPECT_EQ(seenFilters, QStringList{QStringLiteral("All Files (*)")});
}

TEST(QtFilePicker, ChoosesOneFolderAndSaysWhyItAsks) {
    QTemporaryDir dir;
    const QString chosen = dir.filePath(builtAtRunTime(QStringLiteral("parakeet-tdt-0.6b-v3")));
    ASSERT_TRUE(QDir().mkpath(chosen));
    const QString title = builtAtRunTime(QStringLiteral("Import Verified Parakeet TDT 0.6B v3 Folder"));
    const QString message = builtAtRunTime(QStringLiteral("Only the complete release can be imported."));
    QString seenTitle, seenMessage;
    QFileDialog::FileMode seenMode = QFileDialog::ExistingFile;
    bool seenDirsOnly = false;
    whenDialogShows([&](QFileDialog& dialog) {
        seenTitle = dialog.windowTitle();
        seenMessage = dialog.labelText(QFileDialog::LookIn);
        seenMode = dialog.fileMode();
        seenDirsOnly = dialog.testOption(QFileDialog::ShowDirsOnly);
        typeAndAccept(dialog, dir.path(), QFileInfo(chosen).fileName());
    });

    QtFilePicker picker;
    EXPECT_EQ(picker.chooseFolder(title, message), chosen);
    EXPECT_EQ(seenTitle, title);
    EXPECT_EQ(seenMessage, message);
    EXPECT_EQ(seenMode, QFileDialog::Directory);
    EXPECT_TRUE(seenDirsOnly);
}

TEST(QtFilePicker, CancelledDialogChoosesNothing) {
    whenDialogShows([](QFileDialog& dialog) { static_cast<QDialog&>(dialog).reject(); });
    QtFilePicker picker;
    EXPECT_EQ(picker.chooseFile(QStringLiteral("Choose")), std::nullopt);
    whenDialogShows([](QFileDialog& dialog) { static_cast<QDialog&>(dialog).reject(); });
    EXPECT_EQ(picker.chooseFolder(QStringLiteral("Choose"), QStringLiteral("Why")), std::nullopt);
}

} // namespace
