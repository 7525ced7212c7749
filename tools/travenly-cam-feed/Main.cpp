// travenly-cam-feed: shows a test pattern, a colour, a picture, a video or a real camera as the
// camera "Travenly Cam", and does work only while some application watches it.
#include <gst/gst.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/pipewire/VideoSources.h"
#include "host/cli/CommandLine.h"
#include "tools/travenly-cam-feed/FeedConfig.h"
#include "tools/travenly-cam-feed/FeedOptions.h"
#include "tools/travenly-cam-feed/FeedRun.h"
#include "tools/travenly-cam-feed/SourceDiscovery.h"

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker. GLib and the libraries it loads allocate in their constructors, and
// fontconfig and Pango (the pattern's clock) keep caches, for the life of the process, in forms
// the checker cannot follow. Stacks are unwound in full, so that these are told from the feed's
// own allocations, which pass through g_malloc too.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
// Under the race detector: GLib and GStreamer hand objects between their threads through
// atomic reference counts and bare futexes that the detector cannot see, and so do fontconfig
// and Pango inside the clock overlay; GStreamer's state and stream locks are taken in either
// order by design (the decoder's teardown). Accesses and lock orders inside those libraries are
// not reported; the feed's own state is guarded by its own locks and atomics, which the detector
// sees.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgst\n"
           "race:liborc-0.4.so\n"
           "race:libharfbuzz.so\n"
           "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libcairo.so\n"
           "deadlock:libgst\n";
}
#endif

namespace {

// --list-sources: what one can feed from; the camera's own output is not among them.
int listSources() {
    const auto pipewire = backends::pipewire::listVideoSources();
    for (const std::string& line :
         feed::sourceLines(pipewire ? *pipewire : std::vector<feed::PipeWireVideoSource>{},
                           feed::captureDevices())) {
        std::printf("%s\n", line.c_str());
    }
    if (!pipewire) {
        // What is listed may not be all there is.
        std::fprintf(stderr, "travenly-cam-feed: %s\n", pipewire.error().message.c_str());
        return 1;
    }
    return 0;
}

// Before any thread starts, so that every thread inherits the mask and the stop signals reach
// only the main thread's wait.
void blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);  // a reload: systemctl --user reload travenly-cam-feed
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void keepFramesOnTheHeap() {
    // Frames are a few megabytes each; kept on the heap rather than mapped and unmapped per frame,
    // which would fault every page of every frame in again.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    // One arena: a picture decoded once on GStreamer's threads would otherwise stay behind in
    // theirs, tens of megabytes, after it has been freed.
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
    blockStopSignals();

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = feed::parseOptions(arguments);
    if (!parsed) {
        return host::cli::usageError("travenly-cam-feed", parsed.error().message);
    }
    feed::Options options = parsed.value();
    if (const auto status = host::cli::helpOrVersion("travenly-cam-feed", options.help,
                                                     options.version, feed::helpText())) {
        return *status;
    }

    if (options.listSources) {
        return listSources();
    }
    keepFramesOnTheHeap();

    // The source: --source, else the configuration file's, else the pattern. A reload reads the
    // file again, unless --source was given, which holds for the whole run.
    const std::string config =
        feed::configPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    const auto fromFile = [config, mirror = options.source.mirror] {
        feed::Config read = feed::readConfig(config);
        if (read.source && mirror) {
            read.source->mirror = true;  // --mirror holds for the whole run
        }
        return read;
    };
    const auto reread = [config, fromFile, fixed = options.sourceGiven]() -> feed::Config {
        if (fixed) {
            return {std::nullopt, "--source was given on the command line"};
        }
        feed::Config read = fromFile();
        if (!read.source && read.error.empty()) {
            read.error = config + " names no source";
        }
        return read;
    };
    if (!options.sourceGiven) {
        const feed::Config read = fromFile();
        if (!read.error.empty()) {
            return host::cli::usageError("travenly-cam-feed", read.error);
        }
        if (read.source) {
            options.source = *read.source;
        }
    }

    gst_init(nullptr, nullptr);
    const int status = feed::runFeed(options, reread);
    gst_deinit();
    return status;
}
