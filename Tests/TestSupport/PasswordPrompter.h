#pragma once

#include <QString>

#include <dlfcn.h>

namespace hlv::test {

// Stands in for the desktop's password prompter and types the keyring's password when the
// keyring asks, as a user would. It is the prompter that the gcr library (which the keyring daemon
// is built on, so it is installed with it) keeps for tests; it runs on a thread of its own with
// its own connection to the session bus of this process. A keyring daemon uses it when started
// with `keyringVariable` set to `busName()`. One per process at a time.
class PasswordPrompter {
public:
    static constexpr const char* keyringVariable = "GNOME_KEYRING_TEST_PROMPTER";

    ~PasswordPrompter() { stop(); }

    // Empty when it listens on the session bus; otherwise why not.
    QString start() {
        // The library stays loaded: it registers types that cannot be unloaded.
        void* library = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_NODELETE);
        if (!library)
            return QStringLiteral("the gcr library is missing (Debian package libgcr-base-3-1, which "
                                  "gnome-keyring needs)");
        m_start = reinterpret_cast<StartFunction>(::dlsym(library, "gcr_mock_prompter_start"));
        m_stop = reinterpret_cast<VoidFunction>(::dlsym(library, "gcr_mock_prompter_stop"));
        m_expectPassword = reinterpret_cast<ExpectPasswordFunction>(
            ::dlsym(library, "gcr_mock_prompter_expect_password_ok"));
        m_isExpecting = reinterpret_cast<BoolFunction>(::dlsym(library, "gcr_mock_prompter_is_expecting"));
        m_isPrompting = reinterpret_cast<BoolFunction>(::dlsym(library, "gcr_mock_prompter_is_prompting"));
        if (!m_start || !m_stop || !m_expectPassword || !m_isExpecting || !m_isPrompting)
            return QStringLiteral("the gcr library has no test prompter");
        const char* name = m_start();
        if (!name)
            return QStringLiteral("the test prompter did not reach the session bus");
        m_busName = QString::fromUtf8(name);
        return {};
    }

    void stop() {
        if (!m_busName.isEmpty())
            m_stop();
        m_busName.clear();
    }

    // The unique name the keyring daemon is to call.
    const QString& busName() const { return m_busName; }

    // The next prompt is answered with `password` (one prompt per call).
    void answerNextPromptWith(const QString& password) {
        m_expectPassword(password.toUtf8().constData(), nullptr);
    }
    // True when every answer given to answerNextPromptWith() was used.
    bool answeredEveryPrompt() const { return !m_isExpecting(); }
    // True while a prompt is open.
    bool isPrompting() const { return m_isPrompting(); }

private:
    using StartFunction = const char* (*)();
    using VoidFunction = void (*)();
    using BoolFunction = int (*)();
    using ExpectPasswordFunction = void (*)(const char*, const char*, ...);

    StartFunction m_start = nullptr;
    VoidFunction m_stop = nullptr;
    ExpectPasswordFunction m_expectPassword = nullptr;
    BoolFunction m_isExpecting = nullptr;
    BoolFunction m_isPrompting = nullptr;
    QString m_busName;
};

} // namespace hlv::test
