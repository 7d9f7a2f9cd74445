#pragma once

// Where PulseAudio's client library looks for a local server, in its order: the servers named by
// PULSE_SERVER or client.conf's default-server, else the user's runtime folder (with or without
// XDG_RUNTIME_DIR) and the system-wide socket. Only the paths of local sockets; a network server
// has none. Watching these tells the helper when a server may have come: whether one is there is
// for the library to say.
#include <string>
#include <vector>

std::vector<std::string> soundServerSockets();
