#include "HLVPlatform/Keyboard/QtLocalKeyMonitor.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace hlv {

namespace {

// Qt names a key that types a character by that character's code point (letters upper-cased,
// the Control modifier ignored); function and navigation keys have codes above the Unicode range.
std::string charactersOf(int qtKey) {
    if (qtKey < 0x20 || qtKey >= 0x01000000 || (qtKey >= 0x7F && qtKey < 0xA0))
        return {};
    const char32_t codePoint = static_cast<char32_t>(qtKey);
    return QString::fromUcs4(&codePoint, 1).toStdString();
}

} // namespace

QtLocalKeyMonitor::QtLocalKeyMonitor(QObject* parent) : QObject(parent) {}

QtLocalKeyMonitor::~QtLocalKeyMonitor() {
    remove();
}

void QtLocalKeyMonitor::install(Handler handler) {
    m_handler = std::move(handler);
    if (!m_installed && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_installed = true;
    }
}

void QtLocalKeyMonitor::remove() {
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    m_installed = false;
    m_handler = nullptr;
}

bool QtLocalKeyMonitor::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::FocusOut || type == QEvent::ApplicationDeactivate) {
        // Keys released while another application has the focus never reach us.
        if (type == QEvent::ApplicationDeactivate)
            m_translator.reset();
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    // A key event goes to the window first and then to its widgets; look at it once.
    if (!watched->isWindowType() || !m_handler)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // On X11 the scan code is the X key code and the virtual key the key's symbol.
    auto keyEvent =
        m_translator.translate(key->nativeScanCode(), key->nativeVirtualKey(), type == QEvent::KeyPress,
                               key->isAutoRepeat(), static_cast<std::uint32_t>(key->timestamp()));
    if (!keyEvent)
        return false;
    keyEvent->characters = charactersOf(key->key());
    Handler handler = m_handler;
    return handler(*keyEvent);
}

} // namespace hlv
