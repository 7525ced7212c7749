/*
 * Pins down what the feed tool accepts as a source, how it lists the sources it finds, and when it
 * runs the chosen one. The command line and the configuration file both end in a Source, and the
 * first field of each listed line has to parse back into one. The policy tests call FeedPolicy
 * directly, with no bus, PipeWire or timer behind it: an event returns the line to show the user,
 * or an empty string when there is nothing new to say, and feeding() tells whether the source
 * should run. Order matters there, as the bus check comes first, then the link, then the
 * consumers.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "tools/travenly-cam-feed/FeedConfig.h"
#include "tools/travenly-cam-feed/FeedOptions.h"
#include "tools/travenly-cam-feed/FeedPolicy.h"
#include "tools/travenly-cam-feed/SourceList.h"

namespace {

using feed::CaptureDevice;
using feed::Link;
using feed::Options;
using feed::PipeWireVideoSource;
using feed::Source;

TEST(FeedOptions, EachSourceSpecParses) {
    struct Case {
        std::vector<std::string> arguments;
        Source::Kind kind;
        std::uint32_t rgb;
        std::string path;
        std::string spec;
    };
    // No arguments at all must equal an explicit pattern. Fields a kind does not use are expected
    // at 0 or empty, so a value put in the wrong field fails. Hex digits may be of either case:
    // ff00aB gives 0xFF00AB, while spec keeps the spelling as typed.
    const Case cases[] = {
        {{}, Source::Kind::pattern, 0, "", "pattern"},
        {{"--source", "pattern"}, Source::Kind::pattern, 0, "", "pattern"},
        {{"--source", "color:2060A0"}, Source::Kind::color, 0x2060A0, "", "color:2060A0"},
        {{"--source=color:ff00aB"}, Source::Kind::color, 0xFF00AB, "", "color:ff00aB"},
        {{"--source", "image:/tmp/a b.png"},
         Source::Kind::image,
         0,
         "/tmp/a b.png",
         "image:/tmp/a b.png"},
        // Everything after the first colon is the path, colons and all.
        {{"--source", "video:clip:1.mp4"},
         Source::Kind::video,
         0,
         "clip:1.mp4",
         "video:clip:1.mp4"},
        {{"--source", "camera:/dev/video0"},
         Source::Kind::camera,
         0,
         "/dev/video0",
         "camera:/dev/video0"},
        {{"--source", "camera:/dev/v4l/by-id/usb-cam"},
         Source::Kind::camera,
         0,
         "/dev/v4l/by-id/usb-cam",
         "camera:/dev/v4l/by-id/usb-cam"},
        {{"--source", "pipewire:v4l2_input.pci-0000_00_14.0-usb-0_1.0"},
         Source::Kind::pipewire,
         0,
         "v4l2_input.pci-0000_00_14.0-usb-0_1.0",
         "pipewire:v4l2_input.pci-0000_00_14.0-usb-0_1.0"},
        {{"--source", "pipewire:57"}, Source::Kind::pipewire, 0, "57", "pipewire:57"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto parsed = feed::parseOptions(c.arguments);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        const Source& source = parsed.value().source;
        EXPECT_EQ(source.kind, c.kind);
        EXPECT_EQ(source.rgb, c.rgb);
        EXPECT_EQ(source.path, c.path);
        EXPECT_EQ(source.spec, c.spec);
        EXPECT_FALSE(parsed.value().help);
    }
}

TEST(FeedOptions, MirrorFlipsAnySource) {
    // The flag stands apart from the source: it works with the default pattern as well as after a
    // named camera.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--mirror"},
          std::vector<std::string>{"--source", "camera:/dev/video0", "--mirror"}}) {
        const auto parsed = feed::parseOptions(arguments);
        ASSERT_TRUE(parsed.ok());
        EXPECT_TRUE(parsed.value().source.mirror);
    }
    const auto plain = feed::parseOptions({"--source", "pattern"});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.value().source.mirror);
}

// The configuration file: its source and mirror, and what is wrong with it, naming it.
TEST(FeedConfig, ReadsTheSourceAndSaysWhatIsWrongNamingTheFile) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/travenly-feed-conf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/feed.conf";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before readConfig opens the file. Truncating keeps a longer earlier text from showing
    // through.
    const auto write = [&](const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    EXPECT_FALSE(feed::readConfig(path).source);  // absent: no source, no error
    EXPECT_EQ(feed::readConfig(path).error, "");

    write("[feed]\nsource=color:2060A0\nmirror=true\n");
    feed::Config read = feed::readConfig(path);
    ASSERT_TRUE(read.source);
    EXPECT_EQ(read.source->spec, "color:2060A0");
    EXPECT_EQ(read.source->rgb, 0x2060A0u);
    EXPECT_TRUE(read.source->mirror);

    // The leading comment line must be skipped, and with no mirror key the value has to fall back
    // to false, although the file read just before had set it.
    write("# the feed\n[feed]\nsource=image:/pictures/away.png\n");
    read = feed::readConfig(path);
    ASSERT_TRUE(read.source);
    EXPECT_EQ(read.source->path, "/pictures/away.png");
    EXPECT_FALSE(read.source->mirror);

    write("[feed]\nmirror=true\n");
    EXPECT_FALSE(feed::readConfig(path).source);  // names no source

    // An unknown kind, a mirror value that is not a boolean, and a key outside the [feed] group.
    // The second has a valid source, yet the whole file is refused instead of running with a
    // guessed mirror.
    for (const char* bad : {"[feed]\nsource=webcam:0\n", "[feed]\nsource=pattern\nmirror=maybe\n",
                            "source=pattern\n"}) {
        SCOPED_TRACE(bad);
        write(bad);
        read = feed::readConfig(path);
        EXPECT_FALSE(read.source);
        // rfind from position 0 can match only at the very start, so this checks that the message
        // begins with the file's path.
        EXPECT_EQ(read.error.rfind(path + ": ", 0), 0u) << read.error;
    }

    // The configuration folder wins over the home folder, which gets .config added. A relative
    // folder counts as unset, so with no home either there is no path to read.
    EXPECT_EQ(feed::configPath("/c", "/home/u"), "/c/travenly-cam/feed.conf");
    EXPECT_EQ(feed::configPath(nullptr, "/home/u"), "/home/u/.config/travenly-cam/feed.conf");
    EXPECT_EQ(feed::configPath("relative", nullptr), "");
    std::filesystem::remove_all(dir);
}

TEST(FeedOptions, BadOptionsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> arguments;
        // Only a fragment that shows the cause, so the rest of the message can be reworded without
        // touching the test.
        const char* mentions;
    };
    // The colours miss the six hex digits in three ways: five digits, seven, and a G. Whitespace
    // and control characters are refused in a PipeWire target. Two sources are an error even
    // though each is valid alone, and a bare "pattern" is refused because a spec counts only after
    // --source.
    const Case cases[] = {
        {{"--source"}, "needs a value"},
        {{"--source", "bogus"}, "bogus"},
        {{"--source", "webcam:/dev/video0"}, "webcam"},
        {{"--source", "color:2060A"}, "RRGGBB"},
        {{"--source", "color:2060A0F"}, "RRGGBB"},
        {{"--source", "color:GG60A0"}, "RRGGBB"},
        {{"--source", "image:"}, "needs a file"},
        {{"--source", "video:"}, "needs a file"},
        {{"--source", "camera:video0"}, "absolute path"},
        {{"--source", "pipewire:"}, "node name or serial"},
        {{"--source", "pipewire:a b"}, "node name or serial"},
        {{"--source", "pipewire:cam\n"}, "node name or serial"},
        {{"--source", "pattern", "--source", "color:000000"}, "more than once"},
        {{"--verbose"}, "--verbose"},
        {{"pattern"}, "pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mentions);
        const auto parsed = feed::parseOptions(c.arguments);
        ASSERT_TRUE(!parsed);
        EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos)
            << parsed.error().message;
    }
}

TEST(FeedOptions, HelpListsEveryOptionAndSourceWithExamples) {
    for (const char* flag : {"-h", "--help"}) {
        const auto parsed = feed::parseOptions({flag});
        ASSERT_TRUE(parsed.ok());
        EXPECT_TRUE(parsed.value().help);
    }
    // The strings are looked for anywhere in the text, so the layout is free, but a renamed option
    // or source has to be changed here as well.
    const std::string help = feed::helpText();
    for (const char* text :
         {"--source SPEC", "--help", "pattern", "color:RRGGBB", "image:PATH", "video:PATH",
          "camera:/dev/videoN", "Examples:", "travenly-cam-feed --source camera:/dev/video0",
          "travenly-cam-feed --source color:2060A0", "pipewire:NAME", "--list-sources",
          "Exit status"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(help.find(text), std::string::npos);
    }
}

TEST(FeedOptions, ListSourcesIsAskedFor) {
    const auto parsed = feed::parseOptions({"--list-sources"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed.value().listSources);
    const auto plain = feed::parseOptions({});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.value().listSources);
}

TEST(FeedSourceList, EachCameraALineToPasteAfterSourceNeverTheCameraItself) {
    // Each entry is the node's name, its description and its serial. Two of the five give no line:
    // the camera's own output, and the last one, whose name has a space and which has no serial to
    // offer instead.
    const std::vector<PipeWireVideoSource> pipewire = {
        {"v4l2_input.usb-cam", "Integrated Camera", "57"},
        {"travenly-cam-output", "Travenly Cam", "49"},
        // A name a shell would split is offered by serial; a description's control characters
        // never reach the terminal.
        {"odd name", "Odd\x1b[2JCamera", "60"},
        {"no description", "", "61"},
        {"nameless serial", "Camera", ""},
    };
    const std::vector<CaptureDevice> devices = {{"/dev/video0", "USB Camera"}, {"/dev/video2", ""}};
    // PipeWire sources come before V4L2 devices, each in the order given. The escape byte turns
    // into a space, which leaves "[2J" as harmless text, and an empty description is replaced by
    // the node's name or the device's path.
    const std::vector<std::string> expected = {
        "pipewire:v4l2_input.usb-cam\tIntegrated Camera (PipeWire, serial 57)",
        "pipewire:60\tOdd [2JCamera (PipeWire, serial 60)",
        "pipewire:61\tno description (PipeWire, serial 61)",
        "camera:/dev/video0\tUSB Camera (V4L2)",
        "camera:/dev/video2\t/dev/video2 (V4L2)",
    };
    EXPECT_EQ(feed::sourceLines(pipewire, devices), expected);
    // Each line's first field parses back as the source it names.
    for (const std::string& line : expected) {
        // The tab ends the part to paste, so neither a spec nor its replacement by serial may
        // contain one.
        const auto source = feed::parseSource(line.substr(0, line.find('\t')));
        EXPECT_TRUE(source.ok()) << line;
    }
}

TEST(FeedSourceList, APipeWireSourceIsFoundByNameThenSerialButNeverTheCameraItself) {
    const std::vector<PipeWireVideoSource> sources = {
        {"v4l2_input.usb-cam", "Integrated Camera", "57"},
        {"travenly-cam-output", "Travenly Cam", "49"},
        // A node whose name is another's serial: the name wins.
        {"57x", "Other", "70"},
        {"70", "Named like a serial", "71"},
    };
    struct Case {
        const char* target;
        const char* found;    // node.name, or null when refused
        const char* mention;  // in the refusal
    };
    // "70" is the name of one node and the serial of another, and has to find the one so named.
    // The camera's own output is refused by serial 49 as well as by name, since feeding the camera
    // from itself would make a loop. An unknown target points the user to the listing.
    const Case cases[] = {
        {"v4l2_input.usb-cam", "v4l2_input.usb-cam", nullptr},
        {"57", "v4l2_input.usb-cam", nullptr},
        {"70", "70", nullptr},
        {"travenly-cam-output", nullptr, "Travenly Cam's own output"},
        {"49", nullptr, "Travenly Cam's own output"},
        {"absent", nullptr, "--list-sources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto found = feed::findPipeWireSource(c.target, sources);
        if (c.found != nullptr) {
            ASSERT_TRUE(found.ok());
            // The result is the node's name even when the target was a serial, so "57" comes back
            // as v4l2_input.usb-cam.
            EXPECT_EQ(found.value().name, c.found);
        } else {
            ASSERT_TRUE(!found);
            EXPECT_NE(found.error().message.find(c.mention), std::string::npos)
                << found.error().message;
        }
    }
}

// The source runs only while linked and watched; the user hears of each change once.
TEST(FeedPolicy, FeedsOnlyWhileLinkedAndWatched) {
    feed::FeedPolicy policy("pattern");
    // A bus that is there is the normal case and is not mentioned; it means that consumer
    // notifications will decide when to feed.
    EXPECT_EQ(policy.busChecked(true), "");
    EXPECT_EQ(policy.linkChanged(Link::waiting), "Waiting for Travenly Cam to start");
    // A consumers-started that comes before the link changes nothing.
    EXPECT_EQ(policy.consumersStarted(), "");
    EXPECT_FALSE(policy.feeding());
    // Linking resets it: the camera is asked again and its answer decides.
    EXPECT_EQ(policy.linkChanged(Link::linked),
              "Connected to Travenly Cam; nobody is watching: pattern paused");
    EXPECT_FALSE(policy.feeding());
    EXPECT_EQ(policy.consumersStarted(), "Someone is watching: feeding pattern");
    EXPECT_TRUE(policy.feeding());
    // The camera's answer to a query repeats what is known: no line.
    EXPECT_EQ(policy.consumersStarted(), "");
    EXPECT_TRUE(policy.feeding());
    // The last consumer left: it feeds on through the grace, and says "paused" only then.
    EXPECT_EQ(policy.consumersStopped(), "");
    EXPECT_TRUE(policy.feeding());
    // The generation says which grace a timer was started for. Here it is the current one and
    // nobody has come back, so the source pauses.
    EXPECT_EQ(policy.graceEnded(policy.graceGeneration()), "Nobody is watching: pattern paused");
    EXPECT_FALSE(policy.feeding());
    // A stop with nobody watching (the camera posts one for a stop at zero) says nothing.
    EXPECT_EQ(policy.consumersStopped(), "");
    // A stop that follows no start must not open a new grace either, or a timer would later report
    // a second pause.
    EXPECT_FALSE(policy.inGrace());
    EXPECT_FALSE(policy.feeding());
}

// One V4L2 open posts started, stopped, started, stopped within milliseconds: the source never
// pauses for it, and nothing is said until it really pauses.
TEST(FeedPolicy, AConsumerBackWithinTheGraceFindsTheSourceRunning) {
    feed::FeedPolicy policy("camera:/dev/video0");
    policy.busChecked(true);
    policy.linkChanged(Link::linked);
    EXPECT_EQ(policy.consumersStarted(), "Someone is watching: feeding camera:/dev/video0");
    EXPECT_EQ(policy.consumersStopped(), "");
    // Read while the grace runs, as the owner of a timer would do, so that it can be handed back
    // when that timer fires.
    const std::uint64_t first = policy.graceGeneration();
    EXPECT_EQ(policy.consumersStarted(), "");
    EXPECT_EQ(policy.consumersStopped(), "");
    const std::uint64_t second = policy.graceGeneration();
    // Each stop that opens a grace needs a number of its own; with equal numbers the first timer
    // would cut the second grace short.
    EXPECT_NE(first, second);
    EXPECT_TRUE(policy.feeding());
    // The first grace's timer finds a later grace running: it changes nothing.
    EXPECT_EQ(policy.graceEnded(first), "");
    EXPECT_TRUE(policy.feeding());
    EXPECT_EQ(policy.consumersStarted(), "");
    // Someone is back when the second grace ends: it feeds on.
    EXPECT_EQ(policy.graceEnded(second), "");
    EXPECT_TRUE(policy.feeding());
    // The link going ends a grace at once.
    policy.consumersStopped();
    EXPECT_EQ(policy.linkChanged(Link::waiting),
              "Travenly Cam went away; waiting for it to come back");
    EXPECT_FALSE(policy.feeding());
    // Even the current generation does nothing now: the lost link has already stopped the source
    // and told the user.
    EXPECT_EQ(policy.graceEnded(policy.graceGeneration()), "");
}

TEST(FeedPolicy, AnOutageIsReportedOnceAndForgetsWhoWatched) {
    feed::FeedPolicy policy("color:2060A0");
    policy.busChecked(true);
    policy.linkChanged(Link::linked);
    policy.consumersStarted();
    ASSERT_TRUE(policy.feeding());

    // The wording depends on having been linked before: "went away" here, against "Waiting for
    // Travenly Cam to start" on a first run.
    EXPECT_EQ(policy.linkChanged(Link::waiting),
              "Travenly Cam went away; waiting for it to come back");
    EXPECT_FALSE(policy.feeding());
    // PipeWire going too, and coming back without the camera: still the same outage.
    EXPECT_EQ(policy.linkChanged(Link::noPipeWire), "");
    EXPECT_EQ(policy.linkChanged(Link::waiting), "");
    // The connection is announced again, but the earlier viewer is not carried over. Feeding waits
    // for a new consumersStarted, because whoever watched may have left during the outage.
    EXPECT_EQ(policy.linkChanged(Link::linked),
              "Connected to Travenly Cam; nobody is watching: color:2060A0 paused");
    EXPECT_FALSE(policy.feeding());
    EXPECT_EQ(policy.consumersStarted(), "Someone is watching: feeding color:2060A0");
    // When PipeWire is the first to go, the outage is named after it and not after the camera.
    EXPECT_EQ(policy.linkChanged(Link::noPipeWire),
              "PipeWire went away; waiting for it to come back");
    EXPECT_FALSE(policy.feeding());
}

TEST(FeedPolicy, PipeWireAbsentAtStartIsSaidSo) {
    feed::FeedPolicy policy("pattern");
    policy.busChecked(true);
    // Nothing was connected yet, so this says "not running" and not "went away". The move to
    // waiting that follows is silent, as the user already knows the tool is waiting.
    EXPECT_EQ(policy.linkChanged(Link::noPipeWire), "PipeWire is not running; waiting for it");
    EXPECT_EQ(policy.linkChanged(Link::waiting), "");
    EXPECT_EQ(policy.linkChanged(Link::linked),
              "Connected to Travenly Cam; nobody is watching: pattern paused");
}

TEST(FeedPolicy, WithoutABusItFeedsWheneverLinked) {
    feed::FeedPolicy policy("pattern");
    // Without a bus no notification can tell who watches, so the link alone decides. The check
    // itself starts nothing while there is no link.
    EXPECT_NE(policy.busChecked(false).find("No session bus"), std::string::npos);
    EXPECT_FALSE(policy.feeding());
    EXPECT_EQ(policy.linkChanged(Link::linked), "Connected to Travenly Cam; feeding pattern");
    EXPECT_TRUE(policy.feeding());
    EXPECT_EQ(policy.linkChanged(Link::waiting),
              "Travenly Cam went away; waiting for it to come back");
    EXPECT_FALSE(policy.feeding());
    // Linking again is enough to resume; no consumersStarted is needed, unlike with a bus.
    policy.linkChanged(Link::linked);
    EXPECT_TRUE(policy.feeding());
}

// The bus lost while linked and paused: nothing will say again who watches, so the source runs.
TEST(FeedPolicy, ALostBusIsSaidOnceThenItFeedsWheneverLinked) {
    feed::FeedPolicy policy("pattern");
    policy.busChecked(true);
    policy.linkChanged(Link::linked);
    ASSERT_FALSE(policy.feeding());
    // Losing the bus turns a paused source into a running one at once, with no new link event, and
    // bus() reports false from then on.
    EXPECT_NE(policy.busLost().find("session bus went away"), std::string::npos);
    EXPECT_TRUE(policy.feeding());
    EXPECT_FALSE(policy.bus());
    EXPECT_EQ(policy.busLost(), "");
    // A notification still queued from before the loss does not pause it.
    EXPECT_EQ(policy.consumersStopped(), "");
    EXPECT_TRUE(policy.feeding());
    policy.linkChanged(Link::waiting);
    EXPECT_FALSE(policy.feeding());
    // The loss outlasts a new link: the message is the one used without a bus, and feeding starts
    // with no consumer reported.
    EXPECT_EQ(policy.linkChanged(Link::linked), "Connected to Travenly Cam; feeding pattern");
    EXPECT_TRUE(policy.feeding());
}

}  // namespace
