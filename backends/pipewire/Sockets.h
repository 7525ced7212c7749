#pragma once

#include "backends/HostNames.h"

#include <cerrno>
#include <string>
#include <vector>

// Where a PipeWire client finds the daemon, as the client library looks, and why it cannot now:
// no PipeWire in it, so that any program (the feed too) can name the real cause of a failed
// connection rather than the library's "Host is down".
namespace backends::pipewire {

// What the client library reads from the environment to find the daemon's socket.
struct SocketEnvironment {
    const char* remote = nullptr;              // PIPEWIRE_REMOTE: a name, or an absolute path
    const char* pipewireRuntimeDir = nullptr;  // PIPEWIRE_RUNTIME_DIR
    const char* xdgRuntimeDir = nullptr;       // XDG_RUNTIME_DIR
    const char* userProfile = nullptr;         // USERPROFILE

    static SocketEnvironment current();
};

// The sockets the client library tries, in its order: the remote's name ("pipewire-0" unless
// set) in the first runtime directory set, then in the system's (/run/pipewire); an absolute
// remote alone.
std::vector<std::string> socketPaths(const SocketEnvironment& environment);

// Each of those sockets with why it cannot be connected now ("PATH: No such file or directory;
// …"), for a message that names the real cause. Any thread; connects and closes at once.
std::string unreachableSockets(const SocketEnvironment& environment);

// Whether any of those sockets is there but refuses this process (EACCES or EPERM): PipeWire
// runs, and waiting for it changes nothing.
bool socketRefused(const SocketEnvironment& environment);

}  // namespace backends::pipewire
