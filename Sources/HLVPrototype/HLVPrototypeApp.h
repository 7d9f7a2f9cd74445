#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

namespace hlv {

class QtScheduler;
class UserDefaults;

// The composition root: builds the app's long-lived objects in start-up order and owns them
// for the life of the process.
class HLVPrototypeApp : public QObject {
    Q_OBJECT
public:
    explicit HLVPrototypeApp(const QStringList& arguments, QObject* parent = nullptr);
    ~HLVPrototypeApp() override;

    // Starts the app: -1 to run the event loop, otherwise the status to exit with at once.
    int launch();

private:
    QStringList m_arguments;
    std::unique_ptr<QtScheduler> m_scheduler;
    std::unique_ptr<UserDefaults> m_defaults;
};

} // namespace hlv
