/*
 * Checks, as tables of rows, who may feed the input stream and whether a buffer's claimed sizes
 * hold a whole picture. Credentials are read from a property dictionary by
 * credentialsFromProperties, and authorizeProducer turns them, with our uid and the expected app
 * id, into one verdict; one test runs the two in sequence. checkBuffer works apart from these and
 * returns the stride and offset to read with, or nothing when it refuses. No state passes between
 * rows, so their order is free.
 */
#include <gtest/gtest.h>
#include <spa/utils/dict.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "backends/pipewire/BufferCheck.h"
#include "backends/pipewire/ProducerAuthorization.h"

namespace {

using backends::pipewire::authorizeProducer;
using backends::pipewire::BufferClaim;
using backends::pipewire::checkBuffer;
using backends::pipewire::credentialsFromProperties;
using backends::pipewire::ProducerCredentials;
using backends::pipewire::ProducerVerdict;

constexpr const char* product = "com.morvex.TravenlyCam";
constexpr uid_t ownUid = 1000;

TEST(ProducerAuthorization, ServerSetIdentityDecides) {
    using V = ProducerVerdict;
    using S = std::optional<std::string>;
    struct Case {
        const char* name;
        // Filled by position: uid, pid, access, portal app id. The values share one type, so the
        // compiler would not notice two of them swapped.
        ProducerCredentials credentials;
        V verdict;
    };
    const S none;
    // The uid must match first: root is refused even with the right app id. An access of rejected
    // then refuses whatever the app id says, while the sandboxed kinds need exactly our id, not
    // one that merely begins with it. 4294968296 is 2^32 + 1000, which would become our own uid
    // 1000 if cut to 32 bits, so the range has to be checked before narrowing.
    const Case cases[] = {
        {"our user, no access module", {S("1000"), S("42"), none, none}, V::authorized},
        {"our user, unrestricted", {S("1000"), none, S("unrestricted"), none}, V::authorized},
        {"our user, explicitly allowed", {S("1000"), none, S("allowed"), none}, V::authorized},
        {"no uid", {none, S("42"), S("unrestricted"), none}, V::noUser},
        {"empty uid", {S(""), none, none, none}, V::noUser},
        {"uid with a sign", {S("+1000"), none, none, none}, V::noUser},
        {"uid with a space", {S("1000 "), none, none, none}, V::noUser},
        {"uid past uid_t", {S("4294968296"), none, none, none}, V::noUser},
        {"another user", {S("65534"), none, S("unrestricted"), none}, V::otherUser},
        {"root is another user", {S("0"), none, none, S(product)}, V::otherUser},
        {"rejected by the access module",
         {S("1000"), none, S("rejected"), S(product)},
         V::rejectedByServer},
        {"flatpak companion app", {S("1000"), none, S("flatpak"), S(product)}, V::authorized},
        {"flatpak of another app",
         {S("1000"), none, S("flatpak"), S("org.example.Spy")},
         V::sandboxedWithoutApp},
        {"flatpak without an app id",
         {S("1000"), none, S("flatpak"), none},
         V::sandboxedWithoutApp},
        {"restricted, app id a prefix",
         {S("1000"), none, S("restricted"), S("com.morvex.TravenlyCamX")},
         V::sandboxedWithoutApp},
        {"portal, companion app", {S("1000"), none, S("portal"), S(product)}, V::authorized},
        {"forced check, empty app id",
         {S("1000"), none, S("custom-force"), S("")},
         V::sandboxedWithoutApp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authorizeProducer(c.credentials, ownUid, product), c.verdict);
    }
}

TEST(ProducerAuthorization, WhatAClientSaysAboutItselfIsNotRead) {
    // A client may name itself anything; only the server's keys are taken.
    const spa_dict_item items[] = {
        {"application.name", "Travenly Cam"},
        {"application.id", product},
        {"application.process.binary", "travenly-cam"},
        {"pipewire.sec.uid", "65534"},
        {"pipewire.sec.pid", "4242"},
        {"security.uid", "1000"},
    };
    // The macro takes the item count from the array's type, so items must stay a true array, and
    // it must outlive dict, which only points to it.
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    const ProducerCredentials credentials = credentialsFromProperties(&dict);
    EXPECT_EQ(credentials.uid, std::optional<std::string>("65534"));
    EXPECT_EQ(credentials.pid, std::optional<std::string>("4242"));
    EXPECT_FALSE(credentials.access);
    EXPECT_FALSE(credentials.portalAppId);
    EXPECT_EQ(authorizeProducer(credentials, ownUid, product), ProducerVerdict::otherUser);
    // A null dictionary yields credentials without a uid, so the outcome is a refusal and not a
    // crash.
    EXPECT_EQ(authorizeProducer(credentialsFromProperties(nullptr), ownUid, product),
              ProducerVerdict::noUser);
}

TEST(BufferCheck, AcceptsOnlyPicturesInsideTheMappedBlock) {
    constexpr std::uint32_t w = 1280;
    constexpr std::uint32_t h = 720;
    // 1280 × 720 × 4 = 3686400 bytes, with rows of 5120.
    constexpr std::uint32_t frame = w * h * 4;
    struct Case {
        const char* name;
        // Filled by position: mapped, block size, chunk offset, chunk size, stride, corrupted.
        BufferClaim claim;
        std::optional<std::size_t> stride;  // none: refused
        std::size_t offset = 0;
    };
    // A stride of 5116 is one pixel short of a row, and offset 4 plus a full frame ends 4 bytes
    // past the block. The huge stride times 720 rows, kept in 32 bits, would wrap to 4294966576
    // and seem to fit the block of 4294967295, so the product needs a wider type.
    const Case cases[] = {
        {"exact frame, stride given", {true, frame, 0, frame, 5120, false}, 5120},
        {"stride left 0, taken from the format", {true, frame, 0, frame, 0, false}, 5120},
        {"padded rows", {true, 5632u * h, 0, 5632u * h, 5632, false}, 5632},
        {"chunk at an offset", {true, frame + 64, 64, frame, 0, false}, 5120, 64},
        {"not mapped", {false, frame, 0, frame, 0, false}, std::nullopt},
        {"flagged corrupted", {true, frame, 0, frame, 0, true}, std::nullopt},
        {"short by one byte", {true, frame, 0, frame - 1, 0, false}, std::nullopt},
        {"empty chunk", {true, frame, 0, 0, 0, false}, std::nullopt},
        {"stride below 4 × width", {true, frame, 0, frame, 5116, false}, std::nullopt},
        {"negative stride", {true, frame, 0, frame, -5120, false}, std::nullopt},
        {"size past the block", {true, frame, 0, frame + 1, 0, false}, std::nullopt},
        {"offset past the end", {true, frame, frame + 1, 0, 0, false}, std::nullopt},
        {"offset plus size past the end", {true, frame, 4, frame, 0, false}, std::nullopt},
        {"offset and size wrap 32 bits",
         {true, frame, 0xfffffff0u, 0x20u + frame, 0, false},
         std::nullopt},
        {"huge stride, would overflow 32 bits",
         {true, 0xffffffffu, 0, 0xffffffffu, std::numeric_limits<std::int32_t>::max(), false},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = checkBuffer(c.claim, w, h);
        // Must be an ASSERT: it leaves the test on a mismatch, so c.stride is never dereferenced
        // while empty.
        ASSERT_EQ(rows.has_value(), c.stride.has_value());
        if (rows) {
            EXPECT_EQ(rows->stride, *c.stride);
            EXPECT_EQ(rows->offset, c.offset);
        }
    }
    // A picture of zero width needs no bytes, so a size comparison alone would let it pass; it has
    // to be refused for itself.
    EXPECT_FALSE(checkBuffer(BufferClaim{true, frame, 0, frame, 0, false}, 0, h));
}

}  // namespace
