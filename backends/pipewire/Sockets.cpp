/*
 * Works out which socket paths a client would try and probes each with a real connection.
 * socketPaths turns the environment into an ordered list, and both the message builder and the
 * permission check walk that list through connectError. Nothing is cached, so each call reports
 * the state of the sockets at that moment.
 */
#include "backends/pipewire/Sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace backends::pipewire {
namespace {

// The errno of connecting to the socket now, 0 when it answers.
int connectError(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so one exactly as long as sun_path is refused
    // as well.
    if (path.size() >= sizeof(address.sun_path)) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    // The errno is saved before close, which may overwrite it.
    const int cause =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ? errno : 0;
    close(fd);
    return cause;
}

}  // namespace

SocketEnvironment SocketEnvironment::current() {
    // These pointers belong to the process environment, so a later setenv or unsetenv can
    // invalidate them.
    return {std::getenv("PIPEWIRE_REMOTE"), std::getenv("PIPEWIRE_RUNTIME_DIR"),
            std::getenv("XDG_RUNTIME_DIR"), std::getenv("USERPROFILE")};
}

std::vector<std::string> socketPaths(const SocketEnvironment& environment) {
    // An empty remote counts as unset, so the name is never empty and front() below is valid.
    const std::string name = environment.remote != nullptr && environment.remote[0] != '\0'
                                 ? environment.remote
                                 : "pipewire-0";
    if (name.front() == '/') {
        return {name};
    }
    std::vector<std::string> paths;
    // The first one set, even when empty, as the library takes it.
    for (const char* dir :
         {environment.pipewireRuntimeDir, environment.xdgRuntimeDir, environment.userProfile}) {
        // Tests for null only: an empty directory still ends the search and gives "/pipewire-0"
        // for the default name.
        if (dir != nullptr) {
            paths.push_back(std::string(dir) + "/" + name);
            break;
        }
    }
    paths.push_back("/run/pipewire/" + name);
    return paths;
}

std::string unreachableSockets(const SocketEnvironment& environment) {
    std::string text;
    for (const std::string& path : socketPaths(environment)) {
        const int cause = connectError(path);
        // The daemon may have come up between the caller's failed attempt and this probe.
        text += (text.empty() ? "" : "; ") + path + ": " +
                (cause == 0 ? std::string("it answers now") : std::string(std::strerror(cause)));
    }
    return text;
}

bool socketRefused(const SocketEnvironment& environment) {
    for (const std::string& path : socketPaths(environment)) {
        const int cause = connectError(path);
        // One refusing socket is enough, even when the others are missing; other causes let the
        // search go on.
        if (cause == EACCES || cause == EPERM) {
            return true;
        }
    }
    return false;
}

}  // namespace backends::pipewire
