// The format entries the output node offers and the choice a consumer's format makes, without a
// daemon.
#include "backends/pipewire/Negotiation.h"

#include <gtest/gtest.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <optional>
#include <vector>

#include "host/media/FormatDescription.h"
#include "host/media/PixelFormat.h"

namespace {

using backends::pipewire::FormatEntry;
using host::media::YCbCrMatrix;

// Both times are 1/30 of a second, which is where the 30/1 framerate read back from the built
// entries comes from.
host::cmio::StreamFormatRef streamFormat(std::uint32_t code, std::int32_t width,
                                         std::int32_t height) {
    return host::cmio::makeStreamFormat(
        host::media::VideoFormatDescription::create(code, width, height),
        host::media::Time::make(1, 30), host::media::Time::make(1, 30), std::nullopt);
}

// The order counts: BGRA is index 0 and NV12 index 1, and the tests below look entries up by those
// positions.
std::vector<host::cmio::StreamFormatRef> deviceFormats() {
    return {streamFormat(host::media::pixelformat::bgra, 1280, 720),
            streamFormat(host::media::pixelformat::yuv420v, 1280, 720)};
}

// EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
// failed parse marks the test failed and goes on with whatever was filled in, zeros otherwise.
spa_video_info_raw parseRaw(const spa_pod* pod) {
    spa_video_info_raw info{};
    EXPECT_GE(spa_format_video_raw_parse(pod, &info), 0);
    return info;
}

TEST(FormatEntries, EachStreamFormatIsOneFixedEntryInIndexOrder) {
    const auto entries = backends::pipewire::formatEntries(deviceFormats(), YCbCrMatrix::ituR601_4);
    // The loop reads `cases` by entry index, so a third entry would run past the end of that
    // array.
    ASSERT_EQ(entries.size(), 2u);
    struct Case {
        std::uint32_t spa;
        std::uint32_t stride;
        std::uint32_t bytes;
    };
    // BGRA takes 4 bytes a pixel: 1280 * 4 = 5120 a row, 3686400 a frame. NV12's stride is that of
    // its luma row, 1280, and its chroma plane, half as high, adds half again: 921600 + 460800 =
    // 1382400.
    const Case cases[] = {{SPA_VIDEO_FORMAT_BGRA, 5120, 5120 * 720},
                          {SPA_VIDEO_FORMAT_NV12, 1280, 1280 * 720 * 3 / 2}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].formatIndex, i);
        EXPECT_EQ(entries[i].spaFormat, cases[i].spa);
        EXPECT_EQ(entries[i].stride, cases[i].stride);
        EXPECT_EQ(entries[i].frameBytes, cases[i].bytes);

        // The pod is built inside this array and `pod` points into it, so the array has to live as
        // long as the checks on the pod.
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* pod = backends::pipewire::buildEnumFormat(&builder, entries[i]);
        ASSERT_NE(pod, nullptr);
        // Fixed values, not choices: browsers and the V4L2 wrapper skip an entry with a choice.
        const spa_pod_prop* format = spa_pod_find_prop(pod, nullptr, SPA_FORMAT_VIDEO_format);
        ASSERT_NE(format, nullptr);
        // A choice would show here as SPA_TYPE_Choice, with the ids inside it; a plain Id means
        // one fixed format.
        EXPECT_EQ(SPA_POD_TYPE(&format->value), SPA_TYPE_Id);
        const spa_video_info_raw info = parseRaw(pod);
        EXPECT_EQ(info.format, cases[i].spa);
        EXPECT_EQ(info.size.width, 1280u);
        EXPECT_EQ(info.size.height, 720u);
        EXPECT_EQ(info.framerate.num, 30u);
        EXPECT_EQ(info.framerate.denom, 1u);
    }
}

TEST(FormatEntries, Nv12DeclaresTheMatrixItIsEncodedWith) {
    struct Case {
        YCbCrMatrix matrix;
        spa_video_color_matrix spaMatrix;
        spa_video_color_primaries primaries;
    };
    // The primaries go with the matrix: SMPTE 170M for BT.601, BT.709 for BT.709. Range and
    // transfer function are the same in both rounds, so they are not in the table.
    for (const Case c : {Case{YCbCrMatrix::ituR601_4, SPA_VIDEO_COLOR_MATRIX_BT601,
                              SPA_VIDEO_COLOR_PRIMARIES_SMPTE170M},
                         Case{YCbCrMatrix::ituR709_2, SPA_VIDEO_COLOR_MATRIX_BT709,
                              SPA_VIDEO_COLOR_PRIMARIES_BT709}}) {
        SCOPED_TRACE(static_cast<int>(c.matrix));
        const auto entries = backends::pipewire::formatEntries(deviceFormats(), c.matrix);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        // The NV12 fields are copied out into a struct before the same builder makes the BGRA pod.
        // `at` throws if an entry is absent, which fails the test instead of reading past the end.
        const spa_video_info_raw nv12 =
            parseRaw(backends::pipewire::buildEnumFormat(&builder, entries.at(1)));
        EXPECT_EQ(nv12.color_matrix, c.spaMatrix);
        EXPECT_EQ(nv12.color_range, SPA_VIDEO_COLOR_RANGE_16_235);
        EXPECT_EQ(nv12.color_primaries, c.primaries);
        EXPECT_EQ(nv12.transfer_function, SPA_VIDEO_TRANSFER_BT709);
        // BGRA carries no YCbCr declaration at all.
        const spa_pod* bgra = backends::pipewire::buildEnumFormat(&builder, entries.at(0));
        EXPECT_EQ(spa_pod_find_prop(bgra, nullptr, SPA_FORMAT_VIDEO_colorMatrix), nullptr);
    }
}

TEST(FormatEntries, AFormatPipeWireCannotCarryIsLeftOutAndTheOthersKeepTheirIndex) {
    // An unsupported format at 0, a null one at 1 and NV12 at 2: both reasons for leaving a format
    // out come before the one that stays.
    const std::vector<host::cmio::StreamFormatRef> formats{
        streamFormat(host::media::pixelformat::uyvy, 1280, 720), nullptr,
        streamFormat(host::media::pixelformat::yuv420v, 1280, 720)};
    const auto entries = backends::pipewire::formatEntries(formats, YCbCrMatrix::ituR601_4);
    ASSERT_EQ(entries.size(), 1u);
    // The index is the position in the list given, not among the entries kept: the only entry is
    // entries[0], yet it names format 2.
    EXPECT_EQ(entries[0].formatIndex, 2u);
    EXPECT_EQ(entries[0].spaFormat, SPA_VIDEO_FORMAT_NV12);
}

// Builds a settled format, SPA_PARAM_Format with every value fixed, rather than an offer. The size
// and rate are copied into the pod, so the locals may go, but the pod returned lies in the
// builder's storage and lives only as long as that.
const spa_pod* videoFormat(spa_pod_builder* builder, std::uint32_t format, std::uint32_t width,
                           std::uint32_t height) {
    const spa_rectangle size{width, height};
    const spa_fraction rate{30, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
}

TEST(NegotiatedEntry, TheConsumersFormatPicksItsEntryAndNothingElseDoes) {
    const auto entries = backends::pipewire::formatEntries(deviceFormats(), YCbCrMatrix::ituR601_4);
    // All the pods of the table share this storage and are read only after the last is built. One
    // that didn't fit would come back null, and a case expecting no entry would then pass without
    // testing its format.
    std::uint8_t storage[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    struct Case {
        const char* what;
        const spa_pod* pod;
        // The position in `entries`, or nullopt where no entry may be picked.
        std::optional<std::size_t> entry;
    };
    // The failing cases each differ in one respect: the size alone, then the format alone (RGBA
    // has BGRA's four bytes a pixel and still must not match), then the media type, where the
    // subtype is still raw.
    const Case cases[] = {
        {"BGRA", videoFormat(&builder, SPA_VIDEO_FORMAT_BGRA, 1280, 720), 0},
        {"NV12", videoFormat(&builder, SPA_VIDEO_FORMAT_NV12, 1280, 720), 1},
        {"another size", videoFormat(&builder, SPA_VIDEO_FORMAT_BGRA, 640, 480), std::nullopt},
        {"another format", videoFormat(&builder, SPA_VIDEO_FORMAT_RGBA, 1280, 720), std::nullopt},
        {"audio",
         static_cast<const spa_pod*>(spa_pod_builder_add_object(
             &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
             SPA_POD_Id(SPA_MEDIA_TYPE_audio), SPA_FORMAT_mediaSubtype,
             SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw))),
         std::nullopt},
        {"nothing", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(backends::pipewire::negotiatedEntry(c.pod, entries), c.entry);
    }
}

}  // namespace

namespace {

// A consumer's EnumFormat: raw video of these formats (one, or a choice) at a fixed size or
// within a range of sizes.
const spa_pod* consumerOffer(spa_pod_builder* b, std::vector<std::uint32_t> formats,
                             spa_rectangle size, std::optional<spa_rectangle> upTo = {}) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // The closing 0 ends the list of keys; without it the call would read on past its arguments.
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    // This writes only the key and its flags, so the value has to be the very next thing built, a
    // bare id or a whole choice.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    // `formats` must not be empty: the other branch reads its first element too.
    if (formats.size() == 1) {
        spa_pod_builder_id(b, formats[0]);
    } else {
        spa_pod_frame choice{};
        spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
        // An Enum choice starts with its default, followed by the alternatives, so the first
        // format is written twice: {NV12, BGRA} becomes NV12, NV12, BGRA.
        spa_pod_builder_id(b, formats[0]);
        for (std::uint32_t format : formats) {
            spa_pod_builder_id(b, format);
        }
        spa_pod_builder_pop(b, &choice);
    }
    // With `upTo`, `size` is only the range's default and the lower bound is 1x1, so sizes below
    // `size` are offered as well.
    if (upTo) {
        const spa_rectangle least{1, 1};
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                            SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &*upTo), 0);
    } else {
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    }
    // Closing the object writes its final size into its header, so the pod can be read only from
    // here on.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

TEST(EnumFormatTakes, AConsumerTakesAnEntryOnlyInAFormatAndSizeItOffers) {
    const auto entries = backends::pipewire::formatEntries(deviceFormats(), YCbCrMatrix::ituR601_4);
    // The two references below need both entries to exist.
    ASSERT_EQ(entries.size(), 2u);
    const FormatEntry& bgra = entries[0];
    const FormatEntry& nv12 = entries[1];
    const spa_rectangle hd{1280, 720};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> formats;
        spa_rectangle size;
        std::optional<spa_rectangle> upTo;
        bool takesBgra;
        bool takesNv12;
    };
    // Both entries are 1280x720. A range up to 3840x2160 holds that size, so NV12 is taken though
    // the default is 640x480, while BGRA is refused for its format. A range up to 640x480 doesn't
    // hold it, so BGRA is refused although the format fits.
    const Case cases[] = {
        {"BGRA only", {SPA_VIDEO_FORMAT_BGRA}, hd, {}, true, false},
        {"NV12 only", {SPA_VIDEO_FORMAT_NV12}, hd, {}, false, true},
        {"either", {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_BGRA}, hd, {}, true, true},
        {"another size", {SPA_VIDEO_FORMAT_BGRA}, {640, 480}, {}, false, false},
        {"any size up to 4K",
         {SPA_VIDEO_FORMAT_NV12},
         {640, 480},
         spa_rectangle{3840, 2160},
         false,
         true},
        {"sizes too small",
         {SPA_VIDEO_FORMAT_BGRA},
         {320, 240},
         spa_rectangle{640, 480},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each offer gets storage of its own, and both entries are checked against the same pod.
        std::uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* offer = consumerOffer(&b, c.formats, c.size, c.upTo);
        EXPECT_EQ(backends::pipewire::enumFormatTakes(offer, bgra), c.takesBgra);
        EXPECT_EQ(backends::pipewire::enumFormatTakes(offer, nv12), c.takesNv12);
    }
    // Not a format at all, or none.
    std::uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // A well-formed object of another type, so it is refused for not being a format rather than
    // for being unreadable.
    const auto* notFormat = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4)));
    EXPECT_FALSE(backends::pipewire::enumFormatTakes(notFormat, bgra));
    EXPECT_FALSE(backends::pipewire::enumFormatTakes(nullptr, bgra));
}

}  // namespace
