#pragma once

#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace hlv {

// Whose request for the clipboard counts as the paste's read, worked out once when the paste is
// made: the program of the focused window and the programs whose windows are embedded in it, each
// known by its display clients and, where the display tells, its process. Comparing a request with
// it asks the display nothing.
struct PasteTarget {
    // The display clients that count (on X11, resource-id bases).
    std::vector<quint64> clients;
    // Their processes; any other client of one of them counts too.
    std::vector<qint64> processes;
    // Made without a window: anyone's request counts.
    bool anyone = false;

    static PasteTarget anyReader() { return PasteTarget{{}, {}, true}; }

    void addClient(quint64 client) {
        if (std::ranges::find(clients, client) == clients.end())
            clients.push_back(client);
    }
    void addProcess(qint64 process) {
        if (process > 0 && std::ranges::find(processes, process) == processes.end())
            processes.push_back(process);
    }

    // A request from `client`, run by `process` (0 when not known).
    bool includes(quint64 client, qint64 process) const {
        return anyone || std::ranges::find(clients, client) != clients.end() ||
               (process > 0 && std::ranges::find(processes, process) != processes.end());
    }
    bool operator==(const PasteTarget&) const = default;
};

} // namespace hlv
