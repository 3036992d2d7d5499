// The synthetic camera's frames and its test pattern checker.
#include <gtest/gtest.h>

#include "capture_file.h"
#include "machine/traffic/gvsp_camera.h"

namespace kestrel::machine {
namespace {

TEST(GvspCamera, FramesAreUdpFromTheStreamPortWithRealFrameSizes) {
    struct Case {
        std::uint32_t PixelFormat;
        std::uint32_t PacketSize;
        std::uint32_t PayloadPackets;
        std::size_t LastPayloadFrame;
    };
    // 640 x 480: 307200 or 614400 bytes in 1464 (1500) or 8964 (9000) bytes per packet.
    for (Case C : {Case{GvspMono8, 1500, 210, 42 + 8 + 307200 - 209 * 1464},
                   Case{GvspMono16, 1500, 420, 42 + 8 + 614400 - 419 * 1464},
                   Case{GvspMono8, 9000, 35, 42 + 8 + 307200 - 34 * 8964},
                   Case{GvspMono16, 9000, 69, 42 + 8 + 614400 - 68 * 8964}}) {
        GvspCameraSettings Settings;
        Settings.PixelFormat = C.PixelFormat;
        Settings.PacketSize = C.PacketSize;
        Settings.HostAddress = MakeIpv4(10, 1, 2, 3);
        Settings.HostPort = 61000;
        GvspCamera Camera(Settings);
        ASSERT_EQ(Camera.PayloadPacketCount(), C.PayloadPackets);
        std::vector<std::vector<std::uint8_t>> Frames = Camera.NextBlock();
        ASSERT_EQ(Frames.size(), C.PayloadPackets + 2);
        EXPECT_EQ(Frames.front().size(), 86u);  // leader: 14 + 20 + 8 + 8 + 36
        for (std::size_t Id = 1; Id < C.PayloadPackets; ++Id) EXPECT_EQ(Frames[Id].size(), 14u + C.PacketSize);
        EXPECT_EQ(Frames[C.PayloadPackets].size(), C.LastPayloadFrame);
        EXPECT_EQ(Frames.back().size(), 60u);  // trailer: 58 bytes, padded to the Ethernet minimum
        for (const auto& Frame : Frames) {
            auto Datagram = gvsp::test::ParseUdpFrame(Frame);
            ASSERT_TRUE(Datagram);
            EXPECT_EQ(Datagram->SourcePort, 20202);
            EXPECT_EQ(Datagram->DestinationPort, 61000);
            EXPECT_EQ(std::vector<std::uint8_t>(Datagram->DestinationAddress, Datagram->DestinationAddress + 4),
                      (std::vector<std::uint8_t>{10, 1, 2, 3}));
        }
        // The trailer's UDP length leaves the padding out.
        EXPECT_EQ(gvsp::test::ParseUdpFrame(Frames.back())->Payload.size(), 16u);
    }
}

TEST(GvspCamera, RefusesSettingsNoCameraCouldSend) {
    auto With = [](auto Change) {
        GvspCameraSettings Settings;
        Change(Settings);
        return Settings;
    };
    for (const GvspCameraSettings& Bad :
         {With([](auto& S) { S.CameraPort = 3956; }), With([](auto& S) { S.PixelFormat = 0x02180014; }),
          With([](auto& S) { S.Width = 0; }), With([](auto& S) { S.PacketSize = 9001; }),
          With([](auto& S) { S.PacketSize = 40; }), With([](auto& S) { S.FirstBlockId = 0; }),
          With([](auto& S) { S.FirstBlockId = 65536; })}) {
        EXPECT_THROW(GvspCamera{Bad}, std::invalid_argument);
    }
}

TEST(GvspCamera, BlockIdsWrapFrom65535To1AndNeverUse0) {
    EXPECT_EQ(NextGvspBlockId(1), 2u);
    EXPECT_EQ(NextGvspBlockId(65534), 65535u);
    EXPECT_EQ(NextGvspBlockId(65535), 1u);
    EXPECT_EQ(NextGvspBlockId(65535, true), 65536u);
    EXPECT_EQ(NextGvspBlockId(~std::uint64_t{0}, true), 1u);

    GvspCameraSettings Settings;
    Settings.FirstBlockId = 65535;
    Settings.PacketSize = 9000;
    GvspCamera Camera(Settings);
    Camera.NextBlock();
    EXPECT_EQ(Camera.NextBlockId(), 1u);
}

struct PatternCase {
    std::uint32_t PixelFormat;
    unsigned BytesPerPixel;
    unsigned SignificantBits;
};

class Pattern : public testing::TestWithParam<PatternCase> {};

TEST_P(Pattern, CheckerFindsTheFirstWrongOrMissingPixel) {
    const PatternCase& Case = GetParam();
    constexpr std::uint32_t Width = 37, Height = 11;
    constexpr std::uint64_t BlockId = 4242;
    std::vector<std::uint8_t> Image;
    for (std::uint32_t Y = 0; Y < Height; ++Y) {
        for (std::uint32_t X = 0; X < Width; ++X) {
            std::uint32_t Value = GvspPatternPixel(Case.PixelFormat, BlockId, X, Y);
            ASSERT_LT(Value, 1u << Case.SignificantBits);
            for (unsigned Byte = 0; Byte < Case.BytesPerPixel; ++Byte) Image.push_back(static_cast<std::uint8_t>(Value >> (8 * Byte)));
        }
    }
    EXPECT_FALSE(FindGvspPatternMismatch(Case.PixelFormat, Width, Height, BlockId, Image));

    // Another block's image, one changed pixel, one missing pixel.
    auto Other = FindGvspPatternMismatch(Case.PixelFormat, Width, Height, BlockId + 1, Image);
    ASSERT_TRUE(Other);
    EXPECT_EQ(Other->X + Other->Y, 0u) << "the bands move with the block id";

    std::vector<std::uint8_t> Changed = Image;
    std::size_t At = (5 * Width + 17) * Case.BytesPerPixel;
    Changed[At] ^= 0x01;
    auto Wrong = FindGvspPatternMismatch(Case.PixelFormat, Width, Height, BlockId, Changed);
    ASSERT_TRUE(Wrong);
    EXPECT_EQ(Wrong->X, 17u);
    EXPECT_EQ(Wrong->Y, 5u);
    EXPECT_EQ(*Wrong->Actual, Wrong->Expected ^ 0x01);

    std::vector<std::uint8_t> Short(Image.begin(), Image.end() - 1);
    auto Missing = FindGvspPatternMismatch(Case.PixelFormat, Width, Height, BlockId, Short);
    ASSERT_TRUE(Missing);
    EXPECT_EQ(Missing->X, Width - 1);
    EXPECT_EQ(Missing->Y, Height - 1);
    EXPECT_FALSE(Missing->Actual);
    EXPECT_NE(Missing->Describe().find("missing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Gvsp, Pattern,
                         testing::Values(PatternCase{GvspMono8, 1, 8}, PatternCase{GvspMono12, 2, 12},
                                         PatternCase{GvspMono16, 2, 16}));

}  // namespace
}  // namespace kestrel::machine
