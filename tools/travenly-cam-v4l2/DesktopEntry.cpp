/*
 * Works out the file name and search directories of a desktop launcher, and rewrites a launcher's
 * text line by line so that its commands start through a wrapper. Nothing here touches the disk or
 * the environment: the caller passes in variable values and file text and gets strings back. A
 * rewrite yields either the whole new text or a reason, with the other left empty.
 */
#include "tools/travenly-cam-v4l2/DesktopEntry.h"

#include <sstream>
#include <string_view>

namespace v4l2 {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The program an Exec= value starts, without its directory.
std::string_view programOf(std::string_view exec) {
    // Without a space, end is npos and substr takes the whole value.
    const std::size_t end = exec.find(' ');
    std::string_view program = exec.substr(0, end);
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
        program = program.substr(1, program.size() - 2);
    }
    const std::size_t slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

}  // namespace

std::string entryFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return {};
    }
    // The size check keeps a bare ".desktop", 8 characters long, from counting as a name with its
    // suffix; it becomes ".desktop.desktop".
    return name.size() > 8 && name.ends_with(".desktop") ? name : name + ".desktop";
}

std::vector<std::string> applicationDirs(const char* dataHome, const char* home,
                                         const char* dataDirs) {
    std::vector<std::string> dirs;
    // A relative XDG_DATA_HOME counts as unset, so HOME is tried next.
    if (dataHome != nullptr && dataHome[0] == '/') {
        dirs.push_back(std::string(dataHome) + "/applications");
    } else if (home != nullptr && home[0] == '/') {
        dirs.push_back(std::string(home) + "/.local/share/applications");
    }
    const std::string list =
        dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    std::istringstream parts(list);
    for (std::string dir; std::getline(parts, dir, ':');) {
        if (!dir.empty() && dir.front() == '/') {
            dirs.push_back(dir + "/applications");
        }
    }
    return dirs;
}

Override overrideEntry(const std::string& text, const std::string& launcher) {
    std::istringstream lines(text);
    std::string out;
    bool inLaunchGroup = false;
    bool sawExec = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (startsWith(line, "[")) {
            inLaunchGroup = line == "[Desktop Entry]" || startsWith(line, "[Desktop Action ");
        } else if (inLaunchGroup && startsWith(line, "Exec=")) {
            const std::string_view exec = std::string_view(line).substr(5);
            const std::string_view program = programOf(exec);
            // The /snap/ test catches commands such as "/snap/bin/foo", whose program name is just
            // "foo".
            if (program == "flatpak" || program == "snap" || startsWith(exec, "/snap/")) {
                return {{},
                        std::string("it is run by ") + (program == "flatpak" ? "Flatpak" : "Snap") +
                            ", whose sandbox the V4L2 wrapper cannot reach into"};
            }
            sawExec = true;
            // An Exec= already wrapped stays as it is, so rewriting an override does not stack
            // launchers. Otherwise "Exec=foo %U" with launcher "/usr/bin/w" becomes
            // "Exec=/usr/bin/w foo %U".
            if (!startsWith(exec, launcher + " ")) {
                line = "Exec=" + launcher + " " + std::string(exec);
            }
        } else if (inLaunchGroup && startsWith(line, "DBusActivatable=")) {
            line = "DBusActivatable=false";
        }
        out += line;
        out += '\n';
    }
    if (!sawExec) {
        return {{}, "its launcher has no Exec= line to start it with"};
    }
    return {out, {}};
}

}  // namespace v4l2
