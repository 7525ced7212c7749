#pragma once

#include <string>
#include <vector>

// The user's override of an application's launcher, so that it always starts through
// travenly-cam-v4l2 and its V4L2 reads reach the camera.
namespace v4l2 {

// The launcher's file name for NAME: NAME itself when it ends in ".desktop", else NAME.desktop.
// Empty when NAME is no plain file name (a path, "..", empty).
std::string entryFileName(const std::string& name);

// Where launchers are looked for, the user's own first: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications), then each of $XDG_DATA_DIRS (else /usr/local/share:/usr/share)
// with /applications. Relative directories are skipped: they name no place anyone agrees on.
std::vector<std::string> applicationDirs(const char* dataHome, const char* home,
                                         const char* dataDirs);

// The launcher's text with every Exec= of its [Desktop Entry] and [Desktop Action …] groups run
// through `launcher`, and D-Bus activation turned off (an activated application skips Exec=).
// An Exec= that starts with the launcher already is left as it is. The reason, instead, when
// the application cannot be reached that way: one run by Flatpak or Snap (the wrapper does not
// cross into its sandbox), or a launcher with no Exec= at all.
struct Override {
    std::string text;   // the override's text, when there is one
    std::string error;  // why there is none; empty when there is
};
Override overrideEntry(const std::string& text, const std::string& launcher);

}  // namespace v4l2
