// travenly-cam-v4l2: runs an application that reads only V4L2 devices through PipeWire's V4L2
// wrapper, aimed at the camera, or writes the user's launcher override that always starts it so.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backends/pipewire/VideoSources.h"
#include "host/cli/CommandLine.h"
#include "tools/travenly-cam-v4l2/DesktopEntry.h"

namespace {

constexpr const char* kProgram = "travenly-cam-v4l2";

constexpr const char* kHelp =
    "Usage: travenly-cam-v4l2 APPLICATION [ARGUMENT]...\n"
    "       travenly-cam-v4l2 --desktop-entry NAME\n"
    "Runs an application that reads only V4L2 devices (/dev/video*) through PipeWire's V4L2\n"
    "wrapper (pw-v4l2), aimed at the camera Travenly Cam, which it then sees as /dev/video0.\n"
    "With --desktop-entry, writes the user's own copy of the application's launcher NAME\n"
    "(NAME.desktop) into ~/.local/share/applications, so that it always starts this way.\n"
    "Applications run by Flatpak or Snap cannot be reached: the wrapper does not cross into\n"
    "their sandbox.\n"
    "\n"
    "  --desktop-entry NAME  write the launcher override of NAME\n"
    "  -h, --help            show this text and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status: the application's own; 1 when the camera is not running, pw-v4l2 is not\n"
    "installed or the launcher cannot be written; 2 for bad options.\n";

// The camera's output node's object.serial, as the wrapper's target; why not when there is none.
host::Result<std::string> cameraSerial() {
    // The list is fetched anew on each call, and a failure to list is passed on as it came, so the
    // user can tell it from a camera that is not running.
    const auto sources = backends::pipewire::listVideoSources();
    if (!sources) {
        return sources.error();
    }
    for (const backends::pipewire::VideoSourceNode& node : *sources) {
        // A node with the right name but an empty serial is passed over, since an empty target
        // would not identify it.
        if (node.name == backends::pipewire::kOutputNodeName && !node.serial.empty()) {
            return node.serial;
        }
    }
    return host::failure(std::string("Travenly Cam is not running: PipeWire has no node ") +
                         backends::pipewire::kOutputNodeName);
}

// This program as the launcher names it: its absolute path.
std::string selfPath() {
    // Resolving the link gives a path that works whatever PATH the desktop session has. If it
    // cannot be read, the bare program name is used and has to be found through PATH.
    // overrideEntry compares this same string with the start of each Exec= to recognise a launcher
    // that is already wrapped.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(kProgram) : self.string();
}

int writeDesktopEntry(const std::string& name) {
    const std::string file = v4l2::entryFileName(name);
    if (file.empty()) {
        return host::cli::usageError(kProgram, "'" + name + "' is no launcher name");
    }
    const std::vector<std::string> dirs = v4l2::applicationDirs(
        std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("XDG_DATA_DIRS"));
    if (dirs.empty()) {
        std::fprintf(stderr, "%s: neither XDG_DATA_HOME nor HOME is set\n", kProgram);
        return 1;
    }
    // The user's own copy is rewritten in place; else the first the system has.
    std::string source;
    // The first match wins, so an existing override in the first directory is the input for its
    // own rewrite and edits made there to other lines survive.
    for (const std::string& dir : dirs) {
        if (std::filesystem::is_regular_file(dir + "/" + file)) {
            source = dir + "/" + file;
            break;
        }
    }
    if (source.empty()) {
        std::fprintf(stderr, "%s: no launcher %s in %s or the system's application folders\n",
                     kProgram, file.c_str(), dirs.front().c_str());
        return 1;
    }
    // A file that cannot be opened leaves the text empty, which overrideEntry answers with its
    // error about a missing Exec= line, so nothing is written.
    std::ifstream in(source);
    std::ostringstream text;
    text << in.rdbuf();
    const v4l2::Override entry = v4l2::overrideEntry(text.str(), selfPath());
    if (!entry.error.empty()) {
        std::fprintf(stderr, "%s: cannot start %s through the camera: %s\n", kProgram, file.c_str(),
                     entry.error.c_str());
        return 1;
    }
    // The target is in the first directory searched even when the source was found in a later one;
    // the source file there stays unchanged.
    const std::string target = dirs.front() + "/" + file;
    std::error_code error;
    // The error is not examined here: if the directory could not be made, opening the partial file
    // below fails and is reported there.
    std::filesystem::create_directories(dirs.front(), error);
    // Written beside and renamed over, so that a desktop that reads it meanwhile sees either.
    const std::string partial = target + ".partial";
    {
        // The inner block closes the stream before the rename. A failed open also ends up in the
        // check below, because flush() leaves the stream's failed state set.
        std::ofstream out(partial, std::ios::trunc);
        out << entry.text;
        if (!out.flush()) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, partial.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Both names are in the same directory, so the rename stays within one file system and
    // replaces an existing target in a single step. On failure the message is printed before
    // remove(), which could change errno, and the partial file is then deleted.
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, target.c_str(), std::strerror(errno));
        std::remove(partial.c_str());
        return 1;
    }
    std::printf("%s now starts through Travenly Cam (%s)\n", file.c_str(), target.c_str());
    return 0;
}

}  // namespace

// Answers the standard options first, then either writes a launcher override or replaces itself
// with pw-v4l2 running the application. The override path does not look for the camera, so a
// launcher can be prepared while the camera is off.
int main(int argc, char** argv) {
    static constexpr host::cli::Option options[] = {{"desktop-entry", true}};
    const host::cli::Parsed parsed = host::cli::parse(
        std::vector<std::string>(argv + 1, argv + argc), options, host::cli::Operands::endOptions);
    if (const std::optional<int> status = host::cli::standardAnswer(kProgram, parsed, kHelp)) {
        return *status;
    }
    if (const std::optional<std::string> name = parsed.last("desktop-entry")) {
        if (!parsed.operands.empty()) {
            return host::cli::usageError(kProgram, "--desktop-entry takes no application");
        }
        return writeDesktopEntry(*name);
    }
    if (parsed.operands.empty()) {
        return host::cli::usageError(kProgram, "no application to run");
    }
    // Looked up before the application starts, so that a missing camera ends in a message and
    // status 1 instead of an application running without its target.
    const host::Result<std::string> serial = cameraSerial();
    if (!serial) {
        std::fprintf(stderr, "%s: %s\n", kProgram, serial.error().message.c_str());
        return 1;
    }
    // execvp passes on the current environment, so the target has to be set before it. The last
    // argument, 1, replaces a value inherited from the caller.
    setenv("PIPEWIRE_V4L2_TARGET", serial->c_str(), 1);
    // The application and its arguments as given, with no shell between.
    std::vector<char*> command{const_cast<char*>("pw-v4l2")};
    // execvp takes pointers to mutable characters while parsed is const, hence the copy. The
    // command holds pointers into these strings, so words must neither change nor go out of scope
    // before execvp, and the loop must take each word by reference. Operands "foo" and "-x" give
    // "pw-v4l2", "foo", "-x" and the closing null pointer that execvp needs to find the end.
    std::vector<std::string> words = parsed.operands;
    for (std::string& word : words) {
        command.push_back(word.data());
    }
    command.push_back(nullptr);
    // On success this does not return: the process becomes pw-v4l2, found through PATH, and keeps
    // its process ID. The lines below therefore run only when it could not be started, with errno
    // saying why.
    execvp(command.front(), command.data());
    std::fprintf(stderr, "%s: cannot run pw-v4l2 (Debian: pipewire-v4l2): %s\n", kProgram,
                 std::strerror(errno));
    return 1;
}
