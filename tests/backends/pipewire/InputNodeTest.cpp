// The input node against a private PipeWire daemon of the test's own: producers (GStreamer's
// pipewiresink and a small producer of our own) are linked to it with pw-link, as a session
// manager would, and what reaches the consume queue is checked.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/pipewire/InputNode.h"
#include "backends/pipewire/Session.h"
#include "host/cmio/Stream.h"
#include "host/core/SourceCalls.h"
#include "host/log/Logger.h"
#include "host/media/HostClock.h"
#include "host/media/PixelFormat.h"
#include "host/transfer/PixelTransferSession.h"
#include "tests/backends/pipewire/PipeWireFixture.h"
#include "tests/linux/BusFixture.h"

#if defined(__SANITIZE_ADDRESS__)
// PipeWire's protocol module keeps a little memory past a full teardown.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpipewire-module-protocol-native.so\n";
}
#endif

namespace {

using namespace std::chrono_literals;
using backends::pipewire::InputNode;
using backends::pipewire::Session;
using testsupport::Child;

// Polls until the condition holds; false when the bound passes first. Real time: these tests
// run against a real daemon.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The tests' private daemon (no session manager), its socket reachable by other users so that
// their producers can be refused by the input.
class PrivateDaemon {
  public:
    static std::unique_ptr<PrivateDaemon> start() {
        auto daemon = std::make_unique<PrivateDaemon>();
        daemon->pipewire_ = testsupport::PrivatePipeWire::start({});
        if (!daemon->pipewire_) {
            return nullptr;
        }
        daemon->socket_ = daemon->pipewire_->file("pipewire-0");
        chmod(daemon->pipewire_->runtimeDir().c_str(), 0755);
        chmod(daemon->socket_.c_str(), 0777);
        return daemon;
    }

    const std::string& socket() const { return socket_; }

    // The program copied where another user can run it: the checkout may lie under a
    // directory that user cannot enter (a home made 0700, a mktemp -d).
    std::string programForOtherUsers(const std::string& program) const {
        const std::filesystem::path copy = std::filesystem::path(pipewire_->runtimeDir()) /
                                           std::filesystem::path(program).filename();
        std::error_code error;
        if (!std::filesystem::exists(copy, error)) {
            std::filesystem::copy_file(program, copy, error);
            chmod(copy.c_str(), 0755);
        }
        return copy.string();
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> environment = pipewire_->environment();
        environment.push_back("PIPEWIRE_REMOTE=" + socket_);
        return environment;
    }

  private:
    std::unique_ptr<testsupport::PrivatePipeWire> pipewire_;
    std::string socket_;
};

// The input stream's source as the host calls it, recording what it was asked.
class RecordingSink final : public host::cmio::CMIOExtensionStreamSource {
  public:
    host::cmio::CMIOExtensionStreamProperties streamPropertiesForProperties(
        const host::cmio::PropertySet&, host::cmio::Error*) override {
        return {};
    }
    bool setStreamProperties(const host::cmio::CMIOExtensionStreamProperties&,
                             host::cmio::Error*) override {
        return true;
    }
    bool authorizedToStartStreamForClient(const host::cmio::ClientRef&) override {
        ++authorizations;
        return true;
    }
    bool startStream(host::cmio::Error*) override {
        ++starts;
        return true;
    }
    bool stopStream(host::cmio::Error*) override {
        ++stops;
        return true;
    }
    std::vector<host::cmio::StreamFormatRef> formats() override {
        return {host::cmio::makeStreamFormat(
            host::media::VideoFormatDescription::create(host::media::pixelformat::bgra, 1280, 720),
            host::media::Time::make(1, 30), host::media::Time::make(1, 30), std::nullopt)};
    }
    host::cmio::PropertySet availableProperties() override { return {}; }

    std::atomic<int> authorizations{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// What one consume request got back. Shared with its completion, which may outlive the test's
// wait (a held request completes when its client leaves).
struct Received : std::enable_shared_from_this<Received> {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    host::media::SampleBufferRef sample;
    std::uint64_t completedAtNs = 0;

    host::cmio::ConsumeCompletion completion() {
        return [self = shared_from_this()](host::media::SampleBufferRef s, std::uint64_t,
                                           std::uint32_t, bool, std::optional<host::cmio::Error>) {
            std::lock_guard guard(self->lock);
            self->sample = std::move(s);
            self->completedAtNs = host::media::HostClock::nowNs();
            self->done = true;
            self->changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, bound, [this] { return done; });
    }
};

// Empty when every pixel of the sample has the colour (B, G, R, A bytes); else the first pixel
// that differs.
std::string notSolid(const host::media::SampleBufferRef& sample, const std::uint8_t (&bgra)[4]) {
    const auto& image = sample->imageBuffer();
    if (!image || image->width() != 1280 || image->height() != 720) {
        return "not a 1280 x 720 image";
    }
    for (std::int64_t y = 0; y < image->height(); ++y) {
        const std::uint8_t* row = image->baseAddress() + y * image->bytesPerRow();
        for (std::int64_t x = 0; x < image->width(); ++x) {
            const std::uint8_t* p = row + 4 * x;
            if (std::memcmp(p, bgra, 4) != 0) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                       std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                       std::to_string(p[2]) + " " + std::to_string(p[3]);
            }
        }
    }
    return {};
}

std::string producerProgram() {
    return (std::filesystem::path(TRAVENLY_TEST_PRODUCER)).string();
}

class InputNodeOnDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = PrivateDaemon::start();
        if (!daemon_) {
            GTEST_SKIP() << "no PipeWire daemon could be started";
        }
        // Before any thread of the session exists.
        setenv("PIPEWIRE_REMOTE", daemon_->socket().c_str(), 1);
        log_ = std::make_shared<host::log::CaptureSink>();
        host::log::installSink(log_);
        host::Result<std::unique_ptr<Session>> connected = Session::connect();
        ASSERT_TRUE(connected) << connected.error().message;
        session_ = std::move(*connected);
        source_ = std::make_shared<RecordingSink>();
        stream_ = host::cmio::CMIOExtensionStream::create(
            "Travenly Cam Input", host::cmio::Uuid::random(), host::cmio::StreamDirection::sink,
            host::cmio::StreamClockType::hostTime, source_);
        observation_ = stream_->observeStreamingClients(
            host::cmio::ObservingOptions{true, false, false, false},
            [this](host::cmio::ChangeNotice) { ++notices_; });
        lane_ = std::make_unique<host::core::CallLane>("input test lane");
        node_ = InputNode::create(*session_, stream_, *lane_);
        ASSERT_TRUE(node_);
        ASSERT_TRUE(eventually([&] { return node_->nodeId().has_value(); }));
    }

    void TearDown() override {
        producers_.clear();
        node_.reset();
        if (lane_) {
            lane_->stop();
        }
        session_.reset();
        host::log::installSink(nullptr);
        unsetenv("PIPEWIRE_REMOTE");
    }

    // The node made anew with its own target and consumers' format, in the host's matrix.
    void remakeNode(InputNode::FrameTarget target, InputNode::ConsumersFormat consumersFormat) {
        node_.reset();
        node_ = InputNode::create(*session_, stream_, *lane_, std::move(target),
                                  std::move(consumersFormat), host::media::YCbCrMatrix::ituR601_4);
        ASSERT_TRUE(node_);
        ASSERT_TRUE(eventually([&] { return node_->nodeId().has_value(); }));
    }

    // Starts a producer, waits for its node and links its port to the input with pw-link, as
    // a session manager would. Returns the producer's node name, or empty.
    // With a prefix, the producer runs as another user (setpriv ...), from a copy it can reach.
    std::string startOwnProducer(const std::string& name, const std::vector<std::string>& options,
                                 const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> arguments = prefix;
        arguments.push_back("timeout");
        arguments.push_back("60");
        arguments.push_back(prefix.empty() ? producerProgram()
                                           : daemon_->programForOtherUsers(producerProgram()));
        arguments.push_back(name);
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto child = Child::spawn(arguments, daemon_->environment());
        if (!child) {
            return {};
        }
        producers_.push_back(std::move(child));
        return name;
    }

    void startGstProducer(const std::string& name, const std::string& colour,
                          const std::string& mode,
                          const std::vector<std::string>& extraEnvironment = {},
                          const std::string& target = {}) {
        std::vector<std::string> environment = daemon_->environment();
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<std::string> arguments = {
            "timeout",
            "60",
            "gst-launch-1.0",
            "-q",
            "videotestsrc",
            "pattern=solid-color",
            "foreground-color=" + colour,
            "!",
            "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1",
            "!",
            "pipewiresink",
            "mode=" + mode,
            "stream-properties=props,node.name=" + name};
        if (!target.empty()) {
            arguments.push_back("target-object=" + target);
        }
        auto child = Child::spawn(arguments, environment);
        ASSERT_TRUE(child);
        producers_.push_back(std::move(child));
    }

    // The first port of a node, as pw-link lists it ("node:port"), once it exists.
    std::optional<std::string> portOf(const std::string& node, const char* listFlag) {
        std::optional<std::string> port;
        eventually([&] {
            auto list = Child::spawn({"timeout", "5", "pw-link", listFlag}, daemon_->environment());
            if (!list) {
                return false;
            }
            while (list->readFor(1000ms)) {
            }
            std::istringstream lines(list->output());
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(node + ":", 0) == 0) {
                    port = line;
                    return true;
                }
            }
            return false;
        });
        return port;
    }

    bool link(const std::string& producerNode) {
        const auto out = portOf(producerNode, "-o");
        const auto in = portOf(InputNode::nodeName, "-i");
        if (!out || !in) {
            return false;
        }
        return testsupport::run({"timeout", "5", "pw-link", *out, *in}, daemon_->environment()) ==
               0;
    }

    // Whether any link into the input stands, as the daemon lists it.
    bool inputLinked() {
        auto list = Child::spawn({"timeout", "5", "pw-link", "-l", "-i"}, daemon_->environment());
        if (!list) {
            return false;
        }
        while (list->readFor(1000ms)) {
        }
        return list->output().find("|<-") != std::string::npos;
    }

    std::size_t listedClients() const { return stream_->streamingClients().size(); }

    // The id of a node's first port, as pw-link lists it ("  ID node:port").
    std::optional<std::uint32_t> portId(const std::string& node, const char* listFlag) {
        auto list =
            Child::spawn({"timeout", "5", "pw-link", "-I", listFlag}, daemon_->environment());
        if (!list) {
            return std::nullopt;
        }
        while (list->readFor(1000ms)) {
        }
        std::istringstream lines(list->output());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::uint32_t id = 0;
            std::string port;
            if (fields >> id >> port && port.rfind(node + ":", 0) == 0) {
                return id;
            }
        }
        return std::nullopt;
    }

    // The ids of the links into the input, as the daemon lists them ("  ID   |<-   ID node:port").
    std::vector<std::uint32_t> inputLinkIds() {
        std::vector<std::uint32_t> ids;
        auto list =
            Child::spawn({"timeout", "5", "pw-link", "-I", "-l", "-i"}, daemon_->environment());
        if (!list) {
            return ids;
        }
        while (list->readFor(1000ms)) {
        }
        std::istringstream lines(list->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("|<-") != std::string::npos) {
                ids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
            }
        }
        return ids;
    }

    // Links the producer to the input and takes the given link down in one batch of requests on
    // a connection of the test's own: the daemon makes the new link and its buffers while the
    // old one goes, before the input hears of either.
    bool relinkAtOnce(const std::string& producerNode, std::uint32_t oldLink) {
        // The input's port by id: it has a link, so the link factory would find no free one.
        const auto in = portId(InputNode::nodeName, "-i");
        if (!in) {
            return false;
        }
        const std::string inPort = std::to_string(*in);
        const host::Result<std::unique_ptr<Session>> connected = Session::connect();
        if (!connected) {
            return false;
        }
        const std::unique_ptr<Session>& other = *connected;
        pw_proxy* made = nullptr;
        pw_registry* registry = nullptr;
        {
            Session::LoopLock lock(*other);
            const spa_dict_item items[] = {
                {PW_KEY_LINK_OUTPUT_NODE, producerNode.c_str()},
                {PW_KEY_LINK_INPUT_NODE, InputNode::nodeName},
                {PW_KEY_LINK_INPUT_PORT, inPort.c_str()},
                {PW_KEY_OBJECT_LINGER, "true"},
            };
            const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
            made = static_cast<pw_proxy*>(pw_core_create_object(
                other->core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
            registry = pw_core_get_registry(other->core(), PW_VERSION_REGISTRY, 0);
            if (registry != nullptr) {
                pw_registry_destroy(registry, oldLink);
            }
        }
        const bool done = made != nullptr && registry != nullptr && other->roundTrip(5000ms);
        Session::LoopLock lock(*other);
        if (made != nullptr) {
            pw_proxy_destroy(made);  // the link lingers
        }
        if (registry != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        return done;
    }

    // The input node's node.group as the daemon lists it; "none" without one.
    std::string inputGroup() {
        auto dump =
            Child::spawn({"sh", "-c",
                          "timeout 5 pw-dump | jq -r '.[] | select(.info.props[\"node.name\"] == "
                          "\"travenly-cam-input\") | .info.props[\"node.group\"] // \"none\"'"},
                         daemon_->environment());
        if (!dump) {
            return {};
        }
        while (dump->readFor(1000ms)) {
        }
        std::string text = dump->output();
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        return text;
    }

    // One request, answered within the bound.
    host::media::SampleBufferRef consumeOne(std::chrono::milliseconds bound = 3s) {
        const auto clients = stream_->streamingClients();
        if (clients.empty()) {
            return nullptr;
        }
        auto received = std::make_shared<Received>();
        node_->consume(clients.front(), received->completion());
        if (!received->wait(bound)) {
            return nullptr;
        }
        std::lock_guard guard(received->lock);
        return received->sample;
    }

    std::unique_ptr<PrivateDaemon> daemon_;
    std::shared_ptr<host::log::CaptureSink> log_;
    std::unique_ptr<Session> session_;
    std::shared_ptr<RecordingSink> source_;
    host::cmio::StreamRef stream_;
    std::unique_ptr<host::cmio::ClientsObservation> observation_;
    std::atomic<int> notices_{0};
    std::unique_ptr<host::core::CallLane> lane_;
    std::unique_ptr<InputNode> node_;
    std::vector<std::unique_ptr<Child>> producers_;
};

TEST_F(InputNodeOnDaemon, PipewiresinkColourReachesTheConsumeQueueInBothModes) {
    // videotestsrc's colour is 0xAARRGGBB; BGRA memory holds B, G, R, A.
    const std::uint8_t bgra[4] = {0x30, 0x20, 0x10, 0xff};
    for (const char* mode : {"default", "provide"}) {
        SCOPED_TRACE(mode);
        const std::string name = std::string("gst-") + mode;
        startGstProducer(name, "0xff102030", mode);
        ASSERT_TRUE(link(name));
        ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
        // A producer that waits for the graph's driver gets the daemon's clock; one that drives
        // is left to drive the input, one cycle per frame.
        const std::string group =
            std::string(mode) == "default" ? "pipewire.dummy" : InputNode::nodeName;
        EXPECT_TRUE(eventually([&] { return inputGroup() == group; })) << inputGroup();
        host::media::SampleBufferRef sample;
        ASSERT_TRUE(eventually([&] { return (sample = consumeOne()) != nullptr; }));
        EXPECT_EQ(notSolid(sample, bgra), "");
        EXPECT_EQ(node_->counts().malformed, 0u);  // its chunk stride is 0: taken from the format
        // pipewiresink would take eight or more: each is a frame of shared memory.
        EXPECT_GE(node_->counts().buffers, 2u);
        EXPECT_LE(node_->counts().buffers, 3u);
        producers_.clear();
        ASSERT_TRUE(eventually([&] { return listedClients() == 0; }));
    }
    EXPECT_EQ(source_->authorizations.load(), 2);
    EXPECT_GE(source_->stops.load(), 1);
    EXPECT_EQ(log_->count("Refused input producer"), 0u);
}

TEST_F(InputNodeOnDaemon, DrivingProducerThatNamesTheInputIsLinkedByTheInputItself) {
    // Both leave linking to their reader; no session manager runs here. pipewiresink in
    // mode=provide lists its buffer requirements before it has a format (and hangs when the
    // format comes while it gets them ready); our producer lists them only once it has a format.
    const std::uint8_t bgra[4] = {0x30, 0x20, 0x10, 0xff};
    for (const bool gst : {true, false}) {
        SCOPED_TRACE(gst ? "pipewiresink" : "own producer");
        if (gst) {
            startGstProducer("gst-provide-target", "0xff102030", "provide", {},
                             InputNode::nodeName);
        } else {
            startOwnProducer("own-provide-target", {"48", "32", "16", "255", "--driver", "--target",
                                                    InputNode::nodeName});
        }
        ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
        host::media::SampleBufferRef sample;
        ASSERT_TRUE(eventually([&] { return (sample = consumeOne()) != nullptr; }));
        EXPECT_EQ(notSolid(sample, bgra), "");
        producers_.clear();
        EXPECT_TRUE(eventually([&] { return listedClients() == 0 && !inputLinked(); }));
    }
}

TEST_F(InputNodeOnDaemon, ProducerIsOneClientWhileLinkedAndHeldRequestsCompleteOnTheNextFrame) {
    const std::uint8_t bgra[4] = {200, 60, 120, 255};
    const std::string name = startOwnProducer("own-producer", {"200", "60", "120", "255"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
    EXPECT_EQ(notices_.load(), 2);  // one change: before and after
    const host::cmio::ClientRef client = stream_->streamingClients().front();

    host::media::SampleBufferRef first = consumeOne();
    ASSERT_TRUE(first);
    EXPECT_EQ(notSolid(first, bgra), "");
    EXPECT_TRUE(first->presentationTimeStamp().isValid());  // the producer's header time
    // The newest frame was handed out: the next request waits for the producer's next one
    // (a 30th of a second later) and completes as soon as it is read.
    auto held = std::make_shared<Received>();
    node_->consume(client, held->completion());
    ASSERT_TRUE(held->wait(2s));
    ASSERT_TRUE(held->sample);
    EXPECT_NE(held->sample->presentationTimeStamp(), first->presentationTimeStamp());

    // The producer leaves: its client leaves the list.
    producers_.clear();
    ASSERT_TRUE(eventually([&] { return listedClients() == 0; }));
    EXPECT_EQ(notices_.load(), 4);
    EXPECT_TRUE(eventually([&] { return source_->stops.load() >= 1; }));
}

// While the consumers read NV12, each frame is converted as it is read, in the camera host's
// matrix, and the producer's buffer still goes back in the cycle it came.
TEST_F(InputNodeOnDaemon, FramesAreConvertedForNv12ConsumersInTheCameraHostsMatrix) {
    namespace pf = host::media::pixelformat;
    ASSERT_NO_FATAL_FAILURE(remakeNode({}, [] { return pf::yuv420v; }));
    // What the converter makes of one pixel of the colour.
    const auto pixel = host::media::PixelBuffer::create(pf::bgra, 2, 2);
    for (std::size_t y = 0; y < 2; ++y) {
        for (std::size_t x = 0; x < 2; ++x) {
            const std::uint8_t colour[4] = {200, 60, 120, 255};
            std::memcpy(pixel->baseAddress() + y * pixel->bytesPerRow() + 4 * x, colour, 4);
        }
    }
    const auto converted = host::media::PixelBuffer::create(pf::yuv420v, 2, 2);
    const auto session = host::transfer::PixelTransferSession::create();
    ASSERT_EQ(session->transferImage(*pixel, *converted), host::media::status::ok);
    const std::uint8_t luma = converted->baseAddressOfPlane(0)[0];
    const std::uint8_t cb = converted->baseAddressOfPlane(1)[0];
    const std::uint8_t cr = converted->baseAddressOfPlane(1)[1];

    const std::string name = startOwnProducer("own-nv12", {"200", "60", "120", "255"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
    for (int frame = 0; frame < 5; ++frame) {
        const host::media::SampleBufferRef sample = consumeOne();
        ASSERT_TRUE(sample) << "frame " << frame;
        const auto& image = *sample->imageBuffer();
        ASSERT_EQ(image.pixelFormat(), pf::yuv420v);
        ASSERT_EQ(image.width(), 1280);
        ASSERT_EQ(image.height(), 720);
        std::size_t wrong = 0;
        for (std::size_t y = 0; y < 720; ++y) {
            const std::uint8_t* row = image.baseAddressOfPlane(0) + y * image.bytesPerRowOfPlane(0);
            wrong += static_cast<std::size_t>(
                std::count_if(row, row + 1280, [&](std::uint8_t v) { return v != luma; }));
        }
        for (std::size_t y = 0; y < 360; ++y) {
            const std::uint8_t* row = image.baseAddressOfPlane(1) + y * image.bytesPerRowOfPlane(1);
            for (std::size_t x = 0; x < 1280; x += 2) {
                wrong += (row[x] != cb) + (row[x + 1] != cr);
            }
        }
        EXPECT_EQ(wrong, 0u) << "samples off the colour";
    }
    const InputNode::Counts counts = node_->counts();
    EXPECT_EQ(counts.framesConverted, counts.framesRead);
    EXPECT_LE(counts.buffers, 3u);
}

TEST_F(InputNodeOnDaemon, FramesForNv12ConsumersAreConvertedIntoTheTargetsBuffers) {
    namespace pf = host::media::pixelformat;
    // The output's buffers, as the PipeWire host lends them; BGRA requests are refused, as the
    // output refuses any format but the one its consumers read.
    host::media::PixelBufferAttributes attributes;
    attributes.pixelFormat = pf::yuv420v;
    attributes.width = 1280;
    attributes.height = 720;
    const auto output = host::media::PixelBufferPool::create(attributes);
    auto lent = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(remakeNode(
        [output, lent](std::uint32_t format, std::uint32_t,
                       std::uint32_t) -> host::media::PixelBufferRef {
            if (format != pf::yuv420v) {
                return nullptr;
            }
            ++*lent;
            return output->createPixelBuffer();
        },
        [] { return pf::yuv420v; }));
    const std::string name = startOwnProducer("own-into-target", {"200", "60", "120", "255"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
    for (int frame = 0; frame < 3; ++frame) {
        const host::media::SampleBufferRef sample = consumeOne();
        ASSERT_TRUE(sample) << "frame " << frame;
        EXPECT_EQ(sample->imageBuffer()->pixelFormat(), pf::yuv420v);
    }
    const InputNode::Counts counts = node_->counts();
    EXPECT_EQ(counts.framesConverted, counts.framesRead);
    EXPECT_EQ(counts.nv12PoolFrames, 0u);  // every frame went into a lent buffer
    EXPECT_EQ(counts.bgraPoolFrames, 0u);
    EXPECT_GE(*lent, 3);
}

TEST_F(InputNodeOnDaemon, OwnFramesOfAFormatTheConsumersLeftAreLetGo) {
    namespace pf = host::media::pixelformat;
    auto consumers = std::make_shared<std::atomic<std::uint32_t>>(0);  // nobody reads at first
    ASSERT_NO_FATAL_FAILURE(remakeNode({}, [consumers] { return consumers->load(); }));
    const std::string name = startOwnProducer("own-changeover", {"200", "60", "120", "255"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));

    // Each phase reads frames of its format; the frames of the phase before go.
    const struct {
        std::uint32_t consumers;
        std::uint32_t frameFormat;
    } phases[] = {{0, pf::bgra}, {pf::yuv420v, pf::yuv420v}, {0, pf::bgra}};
    for (const auto& phase : phases) {
        consumers->store(phase.consumers);
        // A frame read before the change may still be waiting in the queue.
        ASSERT_TRUE(eventually([&] {
            const host::media::SampleBufferRef sample = consumeOne();
            return sample && sample->imageBuffer()->pixelFormat() == phase.frameFormat;
        }));
        ASSERT_TRUE(consumeOne());
        const InputNode::Counts counts = node_->counts();
        const bool bgra = phase.frameFormat == pf::bgra;
        EXPECT_EQ(bgra ? counts.nv12PoolFrames : counts.bgraPoolFrames, 0u)
            << "frames kept after the change to " << phase.frameFormat;
        EXPECT_GE(bgra ? counts.bgraPoolFrames : counts.nv12PoolFrames, 1u);
    }
}

TEST_F(InputNodeOnDaemon, RequestHeldForASilentProducerCompletesEmptyWhenItLeaves) {
    const std::string name =
        startOwnProducer("silent-producer", {"1", "2", "3", "255", "--frames", "3"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
    // All three arrived; under load the first may come before its producer is authorized, and is
    // then not read.
    ASSERT_TRUE(eventually([&] {
        const InputNode::Counts counts = node_->counts();
        return counts.framesRead >= 1 && counts.framesRead + counts.unattributed == 3;
    }));
    const host::cmio::ClientRef client = stream_->streamingClients().front();
    ASSERT_TRUE(consumeOne());  // the newest of the three

    auto held = std::make_shared<Received>();
    node_->consume(client, held->completion());
    EXPECT_FALSE(held->wait(300ms));  // silent but linked: the request waits
    producers_.clear();
    ASSERT_TRUE(held->wait(3s));
    EXPECT_FALSE(held->sample);
    EXPECT_TRUE(eventually([&] { return listedClients() == 0; }));
}

TEST_F(InputNodeOnDaemon, ProducerOfAnotherUserIsRefusedAndNeverRead) {
    if (testsupport::findProgram("setpriv").empty() || getuid() != 0) {
        GTEST_SKIP() << "needs setpriv and root to run a producer as nobody";
    }
    const std::string name =
        startOwnProducer("other-user", {"1", "2", "3", "255"},
                         {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    ASSERT_TRUE(link(name));
    ASSERT_TRUE(eventually([&] { return node_->counts().refusedProducers == 1; }));
    // Its link is removed and nothing of it is read or listed.
    EXPECT_TRUE(eventually([&] { return !inputLinked(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(node_->counts().framesRead, 0u);
    EXPECT_EQ(listedClients(), 0u);
    EXPECT_EQ(notices_.load(), 0);
    std::size_t refusals = 0;
    for (const auto& record : log_->records()) {
        if (record.message.rfind("Refused input producer", 0) == 0) {
            ++refusals;
            EXPECT_EQ(record.level, host::log::Level::error);
            EXPECT_NE(record.message.find("another user"), std::string::npos);
        }
    }
    EXPECT_EQ(refusals, 1u);

    // Naming the input as its target gets it no link either: the input makes none for it.
    const std::size_t before = node_->counts().refusedProducers;
    startOwnProducer("other-user-target", {"1", "2", "3", "255", "--target", InputNode::nodeName},
                     {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_TRUE(eventually([&] { return node_->counts().refusedProducers == before + 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(inputLinked());
    EXPECT_EQ(node_->counts().framesRead, 0u);
    EXPECT_EQ(notices_.load(), 0);

    // A producer of our own user still feeds the camera afterwards.
    ASSERT_TRUE(link(startOwnProducer("same-user", {"9", "8", "7", "255"})));
    EXPECT_TRUE(eventually([&] { return listedClients() == 1; }));
    EXPECT_TRUE(consumeOne());
}

TEST_F(InputNodeOnDaemon, MalformedBuffersAreDroppedUnread) {
    constexpr int frame = 1280 * 720 * 4;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool read;
    };
    const Case cases[] = {
        {"short chunk", {"--size", std::to_string(frame - 5120)}, false},
        {"stride below four bytes a pixel", {"--stride", "5116"}, false},
        {"offset past the end", {"--offset", std::to_string(frame + 4096), "--size", "0"}, false},
        {"offset leaves the frame short", {"--offset", "4096"}, false},
        {"zero stride, taken from the format", {"--stride", "0"}, true},
    };
    const std::uint8_t bgra[4] = {11, 22, 33, 255};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputNode::Counts before = node_->counts();
        std::vector<std::string> options = {"11", "22", "33", "255"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(link(startOwnProducer("malformed-" + std::to_string(index++), options)));
        ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
        if (c.read) {
            const host::media::SampleBufferRef sample = consumeOne();
            ASSERT_TRUE(sample);
            EXPECT_EQ(notSolid(sample, bgra), "");
        } else {
            EXPECT_TRUE(
                eventually([&] { return node_->counts().malformed >= before.malformed + 5; }));
            EXPECT_EQ(node_->counts().framesRead, before.framesRead);
            EXPECT_FALSE(consumeOne(200ms));
        }
        producers_.clear();
        ASSERT_TRUE(eventually([&] { return listedClients() == 0; }));
    }
}

// A producer that owns its memory (an unsealed memfd) can shrink it under the reader: reading
// past the file's end raised SIGBUS on the data thread and stopped the camera, in the copy and in
// the NV12 converter. Such frames are dropped and counted, with one line, and no later frame of
// those buffers is shown.
TEST_F(InputNodeOnDaemon, AProducerThatShrinksItsMemoryLosesItsFramesAndTheCameraGoesOn) {
    namespace pf = host::media::pixelformat;
    struct Case {
        const char* mode;
        std::uint32_t consumersFormat;  // 0: copied; NV12: converted
        std::uint64_t mostRead;         // frames read before the memory went
    };
    int index = 0;
    for (const Case c : {Case{"short", 0, 0}, Case{"shrink", 0, 10}, Case{"short", pf::yuv420v, 0},
                         Case{"shrink", pf::yuv420v, 10}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.consumersFormat != 0 ? " converted" : " copied"));
        const std::uint32_t format = c.consumersFormat;
        ASSERT_NO_FATAL_FAILURE(remakeNode({}, [format] { return format; }));
        const std::string name = startOwnProducer("own-memory-" + std::to_string(index++),
                                                  {"1", "2", "3", "255", "--own-memory", c.mode});
        ASSERT_TRUE(link(name));
        ASSERT_TRUE(eventually([&] { return node_->counts().shrunk >= 5; }));
        EXPECT_LE(node_->counts().framesRead, c.mostRead);
        // Its buffers stay refused: what the consumers get is never its zeros.
        const std::uint64_t read = node_->counts().framesRead;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(node_->counts().framesRead, read);
        producers_.clear();
        ASSERT_TRUE(eventually([&] { return listedClients() == 0 && !inputLinked(); }));
    }
    std::size_t lines = 0;
    for (const auto& record : log_->records()) {
        lines += record.message.rfind("Dropped an input frame", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, 4u);  // once for each node's whole life
    // A good producer feeds it afterwards.
    ASSERT_TRUE(link(startOwnProducer("good-after-shrink", {"9", "8", "7", "255"})));
    ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
    EXPECT_TRUE(consumeOne());
}

// A second producer linked while the first feeds the input waits for its turn, and feeds it,
// whole and in its own colour, once the first leaves (killed, or its link removed). Both links
// standing at once made the input's port go on with the first link's buffers after they were
// freed.
// A producer that links first and never sends kept the input: one that sends, linked meanwhile,
// got none of its frames through for as long as the silent one stayed. After a second of silence
// the input goes to the producer that waits; the silent one waits in turn.
TEST_F(InputNodeOnDaemon, ASilentProducerYieldsTheInputToOneThatSends) {
    const std::uint8_t colour[4] = {40, 50, 60, 255};
    const std::string silent = startOwnProducer("silent", {"1", "2", "3", "255", "--frames", "0"});
    ASSERT_TRUE(link(silent));
    ASSERT_TRUE(eventually([&] { return inputLinked(); }));
    const auto linkedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(link(startOwnProducer("sending", {"40", "50", "60", "255"})));
    host::media::SampleBufferRef sample;
    ASSERT_TRUE(eventually([&] { return (sample = consumeOne(100ms)) != nullptr; }, 5s));
    const auto took = std::chrono::steady_clock::now() - linkedAt;
    EXPECT_EQ(notSolid(sample, colour), "");
    EXPECT_LT(took, 3s);
    for (int frame = 0; frame < 10; ++frame) {
        ASSERT_TRUE(sample = consumeOne()) << "frame " << frame;
        EXPECT_EQ(notSolid(sample, colour), "");
    }
    std::size_t yielded = 0;
    for (const auto& record : log_->records()) {
        yielded += record.message.find("sent nothing for a second") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(yielded, 1u);
    std::printf("[ figure ] the sending producer's first frame %.0f ms after it linked\n",
                std::chrono::duration<double, std::milli>(took).count());

    // Once the sending one leaves, the silent one has the input again.
    producers_.pop_back();
    EXPECT_TRUE(eventually([&] { return inputLinked(); }, 5s));
}

TEST_F(InputNodeOnDaemon, SecondProducerFeedsTheInputOnceTheFirstLeaves) {
    const std::uint8_t firstColour[4] = {10, 20, 30, 255};
    const std::uint8_t secondColour[4] = {40, 50, 60, 255};
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "first killed" : "first unlinked");
        const std::string tag = killed ? "-killed" : "-unlinked";
        const std::string first = startOwnProducer("first" + tag, {"10", "20", "30", "255"});
        ASSERT_TRUE(link(first));
        ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
        const host::cmio::Uuid firstClient = stream_->streamingClients().front()->clientID();
        ASSERT_TRUE(link(startOwnProducer("second" + tag, {"40", "50", "60", "255"})));
        // The second's link is taken down; the first still feeds the input alone.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(listedClients(), 1u);
        for (int frame = 0; frame < 5; ++frame) {
            const host::media::SampleBufferRef sample = consumeOne();
            ASSERT_TRUE(sample) << "frame " << frame;
            EXPECT_EQ(notSolid(sample, firstColour), "");
        }

        if (killed) {
            producers_.erase(producers_.begin());
        } else {
            const auto out = portOf(first, "-o");
            const auto in = portOf(InputNode::nodeName, "-i");
            ASSERT_TRUE(out && in);
            ASSERT_TRUE(testsupport::run({"timeout", "5", "pw-link", "-d", *out, *in},
                                         daemon_->environment()) == 0);
        }
        ASSERT_TRUE(eventually([&] {
            const auto clients = stream_->streamingClients();
            return clients.size() == 1 && clients.front()->clientID() != firstClient;
        }));
        const InputNode::Counts before = node_->counts();
        for (int frame = 0; frame < 10; ++frame) {
            const host::media::SampleBufferRef sample = consumeOne();
            ASSERT_TRUE(sample) << "frame " << frame;
            EXPECT_EQ(notSolid(sample, secondColour), "");
        }
        EXPECT_GE(node_->counts().framesRead, before.framesRead + 10);
        EXPECT_EQ(node_->counts().malformed, 0u);
        producers_.clear();
        ASSERT_TRUE(eventually([&] { return listedClients() == 0 && !inputLinked(); }));
    }
}

// A link made in the same breath as the input's link goes: the buffers that went with the old
// link are never read, and the camera goes on with the new producer's frames. Round after round,
// each producer in turn takes the input from the other.
TEST_F(InputNodeOnDaemon, ALinkMadeAsTheHeldOneGoesNeverReadsTheBuffersThatWentWithIt) {
    const std::uint8_t colours[2][4] = {{10, 20, 30, 255}, {40, 50, 60, 255}};
    const std::string names[2] = {startOwnProducer("relink-a", {"10", "20", "30", "255"}),
                                  startOwnProducer("relink-b", {"40", "50", "60", "255"})};
    ASSERT_TRUE(link(names[0]));
    ASSERT_TRUE(portOf(names[1], "-o"));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int from = round % 2;
        const int to = 1 - from;
        ASSERT_TRUE(eventually([&] {
            const host::media::SampleBufferRef sample = consumeOne(500ms);
            return sample && notSolid(sample, colours[from]).empty();
        }));
        const std::vector<std::uint32_t> held = inputLinkIds();
        ASSERT_EQ(held.size(), 1u);
        const InputNode::Counts before = node_->counts();
        ASSERT_TRUE(relinkAtOnce(names[to], held.front()));
        ASSERT_TRUE(eventually([&] {
            const host::media::SampleBufferRef sample = consumeOne(500ms);
            return sample && notSolid(sample, colours[to]).empty();
        }));
        for (int frame = 0; frame < 5; ++frame) {
            const host::media::SampleBufferRef sample = consumeOne();
            ASSERT_TRUE(sample) << "frame " << frame;
            EXPECT_EQ(notSolid(sample, colours[to]), "") << "frame " << frame;
        }
        EXPECT_EQ(node_->counts().malformed, before.malformed);
        EXPECT_EQ(listedClients(), 1u);
    }
    // How often the daemon freed the held link's buffers while the new link stood: the case the
    // input must never read through. It depends on the daemon's timing, so it is shown, not held.
    std::printf("[ figure ] the held link went while the new one stood in %llu of 6 rounds\n",
                static_cast<unsigned long long>(node_->counts().orphanedBuffers));
}

#if defined(TRAVENLY_QUEUE_STAMP)
// Frame latency from pipewiresink's pw_stream_queue_buffer to the consume queue (a held request
// completed by the frame), in both of pipewiresink's modes: driving the graph one cycle per
// frame, and following the daemon's driver. Prints the median and the 99th percentile.
TEST_F(InputNodeOnDaemon, LatencyFromTheProducersQueueToTheConsumeQueue) {
    struct Case {
        const char* mode;
        std::uint64_t medianBoundNs;  // generous: several times the figure on an idle machine
        std::uint64_t p99BoundNs;
    };
    for (const Case& c :
         {Case{"provide", 10'000'000, 40'000'000}, Case{"default", 30'000'000, 80'000'000}}) {
        SCOPED_TRACE(c.mode);
        const std::string name = std::string("latency-") + c.mode;
        startGstProducer(name, "0xff102030", c.mode,
                         {std::string("LD_PRELOAD=") + TRAVENLY_QUEUE_STAMP});
        ASSERT_TRUE(link(name));
        ASSERT_TRUE(eventually([&] { return listedClients() == 1; }));
        const host::cmio::ClientRef client = stream_->streamingClients().front();
        for (int warm = 0; warm < 10; ++warm) {
            ASSERT_TRUE(consumeOne());
        }
        std::vector<std::uint64_t> latencies;
        for (int frame = 0; frame < 150; ++frame) {
            // Asked right after the last frame, so the request is held and completes at the push.
            auto received = std::make_shared<Received>();
            node_->consume(client, received->completion());
            ASSERT_TRUE(received->wait(2s));
            std::lock_guard guard(received->lock);
            ASSERT_TRUE(received->sample);
            std::uint64_t queuedAtNs = 0;
            std::memcpy(&queuedAtNs, received->sample->imageBuffer()->baseAddress(),
                        sizeof queuedAtNs);
            latencies.push_back(received->completedAtNs - queuedAtNs);
        }
        std::sort(latencies.begin(), latencies.end());
        const std::uint64_t median = latencies[latencies.size() / 2];
        const std::uint64_t p99 = latencies[latencies.size() * 99 / 100];
        std::printf(
            "pipewiresink mode=%s: producer queue to consume queue median %.3f ms, "
            "p99 %.3f ms (%zu frames)\n",
            c.mode, median / 1e6, p99 / 1e6, latencies.size());
        RecordProperty(std::string(c.mode) + "_median_ns", std::to_string(median));
        RecordProperty(std::string(c.mode) + "_p99_ns", std::to_string(p99));
        EXPECT_LE(median, c.medianBoundNs);
        EXPECT_LE(p99, c.p99BoundNs);
        producers_.clear();
        ASSERT_TRUE(eventually([&] { return listedClients() == 0; }));
    }
}
#endif

}  // namespace
