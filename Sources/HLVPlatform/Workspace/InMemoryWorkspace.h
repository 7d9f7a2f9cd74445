#pragma once

#include "HLVPlatform/Workspace/Workspace.h"

#include <QHash>

#include <set>
#include <vector>

namespace hlv {

// A desktop for tests: the test decides which application is in front and which have quit;
// activations are recorded and, when enabled, bring the application to the front.
class InMemoryWorkspace final : public Workspace {
public:
    explicit InMemoryWorkspace(qint64 ownProcessIdentifier = 1000) : m_ownPid(ownProcessIdentifier) {}

    std::optional<RunningApplication> frontmostApplication() override { return m_frontmost; }
    qint64 ownProcessIdentifier() const override { return m_ownPid; }
    bool isTerminated(const RunningApplication& application) override {
        return m_terminated.contains(application.processIdentifier);
    }
    void activate(const RunningApplication& application) override;
    QString windowTitle(const RunningApplication& application) override {
        return m_titles.value(application.window);
    }

    // Sets the front application without a notification.
    void setFrontmost(std::optional<RunningApplication> application) { m_frontmost = std::move(application); }
    // The user switches to an application: it comes to the front and the notification is posted.
    void simulateActivation(const RunningApplication& application);
    void terminate(qint64 processIdentifier) { m_terminated.insert(processIdentifier); }
    void setActivationBringsToFront(bool brings) { m_activationBringsToFront = brings; }
    void setWindowTitle(quint64 window, const QString& title) { m_titles.insert(window, title); }

    const std::vector<RunningApplication>& activations() const { return m_activations; }

private:
    qint64 m_ownPid;
    std::optional<RunningApplication> m_frontmost;
    std::set<qint64> m_terminated;
    bool m_activationBringsToFront = true;
    std::vector<RunningApplication> m_activations;
    QHash<quint64, QString> m_titles;
};

} // namespace hlv
