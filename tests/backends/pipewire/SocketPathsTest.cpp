// Where the camera looks for PipeWire, as the client library does, and the message that names each
// socket tried with its own cause rather than the library's "Host is down".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/pipewire/Sockets.h"

namespace {

using backends::pipewire::SocketEnvironment;
using backends::pipewire::socketPaths;
using backends::pipewire::unreachableSockets;

TEST(SocketPaths, FollowTheLibrarysOrder) {
    struct Case {
        SocketEnvironment environment;
        std::vector<std::string> paths;
    };
    // The first entry names the socket, with pipewire-0 standing in when it is null or empty. The
    // first directory set among the other three is tried, then /run/pipewire: with "/pw",
    // "/run/user/1000" and "/home/u" all given, only /pw is used. An absolute path in the first
    // entry is the sole one tried.
    const Case cases[] = {
        {{}, {"/run/pipewire/pipewire-0"}},
        {{nullptr, nullptr, "/run/user/1000", nullptr},
         {"/run/user/1000/pipewire-0", "/run/pipewire/pipewire-0"}},
        {{"", "/pw", "/run/user/1000", "/home/u"}, {"/pw/pipewire-0", "/run/pipewire/pipewire-0"}},
        {{nullptr, nullptr, nullptr, "/home/u"},
         {"/home/u/pipewire-0", "/run/pipewire/pipewire-0"}},
        {{"pipewire-1", nullptr, "/run/user/1000", nullptr},
         {"/run/user/1000/pipewire-1", "/run/pipewire/pipewire-1"}},
        {{"/tmp/x/socket", nullptr, "/run/user/1000", nullptr}, {"/tmp/x/socket"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(socketPaths(c.environment), c.paths);
    }
}

TEST(SocketPaths, EachSocketTriedIsNamedWithItsOwnCause) {
    char pattern[] = "/tmp/travenly-socket-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // A socket nobody listens on any more.
    const std::string stale = dir + "/stale";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Closing a bound socket leaves its file behind, so a later connect finds the path but is
    // refused.
    close(fd);

    const SocketEnvironment absent{nullptr, nullptr, dir.c_str(), nullptr};
    const std::string missing = unreachableSockets(absent);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check. The cause given for /run/pipewire/pipewire-0 depends on the machine and is left open.
    EXPECT_EQ(missing.rfind(
                  dir + "/pipewire-0: No such file or directory; /run/pipewire/pipewire-0: ", 0),
              0u)
        << missing;
    // An absolute path leaves no second socket to try, so the whole message can be compared.
    const SocketEnvironment refused{stale.c_str(), nullptr, nullptr, nullptr};
    EXPECT_EQ(unreachableSockets(refused), stale + ": Connection refused");
    std::filesystem::remove_all(dir);
}

}  // namespace
