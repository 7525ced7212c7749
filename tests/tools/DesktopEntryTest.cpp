// The launcher override that starts an application through travenly-cam-v4l2: every way to
// start it goes through the launcher, nothing else changes, and applications it cannot reach are
// refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/travenly-cam-v4l2/DesktopEntry.h"

namespace {

// The expected text below spells this path out instead of building it from the constant, so a
// change here has to be made there too.
constexpr const char* kLauncher = "/usr/bin/travenly-cam-v4l2";

TEST(DesktopEntry, EveryWayToStartTheApplicationGoesThroughTheLauncher) {
    // One command is absolute and one bare, and one blank line ends in a carriage return. The last
    // group is neither the entry nor an action, so its Exec must survive.
    const std::string original =
        "[Desktop Entry]\n"
        "Name=Meetings\n"
        "Exec=/opt/meet/meet %U\n"
        "TryExec=/opt/meet/meet\n"
        "DBusActivatable=true\n"
        "Actions=new;\n"
        "\r\n"
        "[Desktop Action new]\n"
        "Name=New meeting\n"
        "Exec=meet --new\n"
        "\n"
        "[X-Other Group]\n"
        "Exec=left-alone\n";
    const v4l2::Override once = v4l2::overrideEntry(original, kLauncher);
    ASSERT_EQ(once.error, "");
    // The launcher goes in front of the old command and its arguments, %U included. D-Bus
    // activation is turned off because a desktop would then start the application over the bus
    // without running Exec at all.
    EXPECT_EQ(once.text,
              "[Desktop Entry]\n"
              "Name=Meetings\n"
              "Exec=/usr/bin/travenly-cam-v4l2 /opt/meet/meet %U\n"
              "TryExec=/opt/meet/meet\n"
              "DBusActivatable=false\n"
              "Actions=new;\n"
              "\n"
              "[Desktop Action new]\n"
              "Name=New meeting\n"
              "Exec=/usr/bin/travenly-cam-v4l2 meet --new\n"
              "\n"
              "[X-Other Group]\n"
              "Exec=left-alone\n");
    // Done again, on the override itself: nothing changes.
    EXPECT_EQ(v4l2::overrideEntry(once.text, kLauncher).text, once.text);
}

TEST(DesktopEntry, ApplicationsTheWrapperCannotReachAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/flatpak run org.example.Meet\n", "Flatpak"},
        {"[Desktop Entry]\nExec=flatpak run --branch=stable org.example.Meet\n", "Flatpak"},
        {"[Desktop Entry]\nExec=/snap/bin/meet\n", "Snap"},
        {"[Desktop Entry]\nName=Nothing to run\n", "no Exec"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const v4l2::Override entry = v4l2::overrideEntry(text, kLauncher);
        // A refusal gives no text, so a caller cannot install a half-made override.
        EXPECT_EQ(entry.text, "");
        EXPECT_NE(entry.error.find(reason), std::string::npos) << entry.error;
    }
}

TEST(DesktopEntry, NamesAndFoldersAreTheDesktopsOwn) {
    EXPECT_EQ(v4l2::entryFileName("zoom"), "zoom.desktop");
    EXPECT_EQ(v4l2::entryFileName("us.zoom.Zoom.desktop"), "us.zoom.Zoom.desktop");
    // Anything with a path in it is refused, even when it points at a real desktop entry.
    for (const char* bad : {"", ".", "..", "../zoom", "/usr/share/applications/zoom.desktop"}) {
        EXPECT_EQ(v4l2::entryFileName(bad), "") << bad;
    }
    // With neither variable set, the defaults apply: the home folder first, then the system ones.
    EXPECT_EQ(
        v4l2::applicationDirs(nullptr, "/home/u", nullptr),
        (std::vector<std::string>{"/home/u/.local/share/applications",
                                  "/usr/local/share/applications", "/usr/share/applications"}));
    // A relative entry in the list is dropped, while the order of the others is kept.
    EXPECT_EQ(v4l2::applicationDirs("/d", "/home/u", "/a:relative:/b"),
              (std::vector<std::string>{"/d/applications", "/a/applications", "/b/applications"}));
}

}  // namespace
