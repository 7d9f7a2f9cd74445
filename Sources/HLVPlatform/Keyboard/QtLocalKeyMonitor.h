#pragma once

#include "HLVPlatform/Keyboard/KeyboardEvent.h"
#include "HLVPlatform/Keyboard/X11KeyTranslator.h"

#include <QObject>

namespace hlv {

// The application's own key events: an event filter on the application that sees each key
// event once, when it reaches one of the application's windows, before any widget does.
class QtLocalKeyMonitor final : public QObject, public LocalKeyMonitor {
    Q_OBJECT
public:
    explicit QtLocalKeyMonitor(QObject* parent = nullptr);
    ~QtLocalKeyMonitor() override;

    void install(Handler handler) override;
    void remove() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    X11KeyTranslator m_translator;
    Handler m_handler;
    bool m_installed = false;
};

} // namespace hlv
