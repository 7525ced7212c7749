// travenly-cam-extension: publishes the camera "Travenly Cam" and serves it until terminated.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/registry/CameraHosts.h"
#include "host/BuildSettings.h"
#include "host/cli/CommandLine.h"
#include "host/log/ExtensionLogger.h"
#include "host/services/InstanceLock.h"
#include "host/services/SystemServices.h"
#include "provider/Extension.h"

namespace {

constexpr const char* kProgram = "travenly-cam-extension";

constexpr const char* kHelp =
    "Usage: travenly-cam-extension [--help] [--version]\n"
    "Publishes the camera \"Travenly Cam\" to the video applications of the session and serves\n"
    "it until it is terminated: the frames of the companion app while it sends them, its own\n"
    "placeholder card while it does not. It runs as the user's service (travenly-cam.service);\n"
    "one runs per user.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 once stopped by SIGTERM or SIGINT; 1 when the camera host cannot be reached\n"
    "or goes away, or when another extension of the user runs already; 2 for a bad option.\n";

// The options: none change what the camera does. Exits for --help, --version and a bad option.
void readCommandLine(int argc, char** argv) {
    const host::cli::Parsed parsed =
        host::cli::parse(std::vector<std::string>(argv + 1, argv + argc), {});
    if (const std::optional<int> status = host::cli::standardAnswer(kProgram, parsed, kHelp)) {
        std::exit(*status);
    }
    if (!parsed.operands.empty()) {
        std::exit(host::cli::usageError(kProgram,
                                        "takes no arguments ('" + parsed.operands.front() + "')"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    readCommandLine(argc, argv);
    // Before the first thread: they all leave SIGTERM and SIGINT to this one.
    provider::holdStopSignals();
    // The session bus carries the notifications, and the journal the log, where they exist.
    host::services::installSystemServices();
    // One camera per user: a second extension would publish a second "Travenly Cam". Held until
    // the process ends.
    using host::services::InstanceLock;
    const InstanceLock::Attempt instance = InstanceLock::takeForUser();
    if (instance.outcome == InstanceLock::Outcome::taken) {
        host::log::extensionLogger().log(host::log::Level::error,
                                         "Travenly Cam is already running (pid %ld)",
                                         {static_cast<std::int64_t>(instance.owner)});
        return EXIT_FAILURE;
    }
    if (instance.outcome == InstanceLock::Outcome::failed) {
        // Served all the same: a camera that cannot tell whether it is the only one still works.
        host::log::extensionLogger().log(host::log::Level::error,
                                         "Could not make sure Travenly Cam runs once: %{public}s",
                                         {std::string_view(instance.error)});
    }
    // The build names the camera host. With none, the detached host serves nobody, and says so
    // when the service starts.
    if (const backends::CameraHostBackend* backend =
            backends::findCameraHostBackend(host::settings::cameraHost)) {
        if (const host::Result<void> installed = backend->install(); !installed) {
            host::log::extensionLogger().log(host::log::Level::error, backend->failureFormat,
                                             {std::string_view(installed.error().message)});
            return EXIT_FAILURE;
        }
    }
    // The nodes are listed once this returns (within its bound): a unit of Type=notify counts
    // the camera up from here.
    provider::startExtension();
    host::services::notifyServiceManager("READY=1");
    const int signal = provider::waitForStopSignal();
    host::services::notifyServiceManager("STOPPING=1");
    provider::stopExtension(signal);
}
