#include "tools/kestrel/demo/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "kestrel.h"
#include "machine/loader/loaded_image.h"
#include "tools/kestrel/common/numbers.h"

namespace kestrel::tool::demo {
namespace {

struct NamedFormat {
    const char* Name;
    std::uint32_t Code;
};
constexpr NamedFormat PixelFormats[] = {
    {"mono8", machine::GvspMono8},   {"mono10", machine::GvspMono10}, {"mono12", machine::GvspMono12},
    {"mono14", machine::GvspMono14}, {"mono16", machine::GvspMono16},
};

constexpr std::uint32_t SmallestPacketSize = 576;
constexpr std::uint32_t LargestPacketSize = 9000;
constexpr std::uint32_t LargestSlotCount = 1u << 20;
constexpr std::uint32_t LargestSide = 16384;
// What the application's reassembly accepts for one block.
constexpr std::uint64_t LargestImageBytes = std::uint64_t{64} << 20;
// The blocks the camera keeps for resend requests: more than the ring holds
// at 640x480 Mono8 (4096 slots are 19 images), so that an application behind
// by a full ring still gets its packets back, as from a camera with 64
// images of memory.
constexpr std::uint32_t CameraResendBlocks = 64;

}  // namespace

std::optional<std::uint64_t> PlannedImages(const DemoSettings& Settings) {
    const double Seconds = static_cast<double>(Settings.Duration.count()) / 1000.0;
    if (Settings.FrameRate > 0 && Seconds > 0) {
        // A hair of slack so that 0.1 x 30 counts as the 3 it means.
        auto ByTime = static_cast<std::uint64_t>(std::floor(Settings.FrameRate * Seconds + 1e-9));
        return Settings.Images > 0 ? std::min(Settings.Images, ByTime) : ByTime;
    }
    if (Settings.Images > 0) return Settings.Images;
    return std::nullopt;
}

bool RunsForTheDuration(const DemoSettings& Settings) {
    if (Settings.FrameRate <= 0 || Settings.Duration <= std::chrono::milliseconds::zero()) return false;
    std::optional<std::uint64_t> Planned = PlannedImages(Settings);
    return Settings.Images == 0 || (Planned && *Planned < Settings.Images);
}

machine::GvspCameraSettings CameraSettingsFor(const DemoSettings& Settings) {
    machine::GvspCameraSettings Camera;
    Camera.Width = Settings.Width;
    Camera.Height = Settings.Height;
    Camera.PixelFormat = Settings.PixelFormat;
    Camera.PacketSize = Settings.PacketSize;
    Camera.CameraAddress = machine::MakeIpv4(192, 168, 10, 2);
    Camera.CameraPort = 20202;
    Camera.HostPort = 50000;
    Camera.LossPermille = Settings.LossPermille;
    Camera.LossSeed = Settings.LossSeed;
    Camera.Resends = true;
    Camera.ResendBlocks = CameraResendBlocks;
    if (Settings.Multicast) {
        // An administratively scoped group, and its Ethernet address (01:00:5e + the low 23 bits).
        Camera.HostAddress = machine::MakeIpv4(239, 192, 0, 1);
        Camera.HostMac = {0x01, 0x00, 0x5e, 0x40, 0x00, 0x01};
    } else {
        Camera.HostAddress = machine::MakeIpv4(192, 168, 10, 1);
    }
    return Camera;
}

std::uint32_t SlotSizeFor(const machine::GvspCamera& Camera) {
    // The largest payload is a full payload packet or the leader, whichever is larger.
    std::size_t Largest = std::max(Camera.BuildPacket(1, 1).size(), Camera.BuildPacket(1, 0).size());
    std::size_t Needed = KESTREL_PAYLOAD_OFFSET + Largest;
    return static_cast<std::uint32_t>((Needed + 63) / 64 * 64);
}

std::string PixelFormatName(std::uint32_t PixelFormat) {
    for (const NamedFormat& Each : PixelFormats) {
        if (Each.Code == PixelFormat) {
            std::string Name = Each.Name;
            Name[0] = 'M';
            return Name;
        }
    }
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%08X", PixelFormat);
    return Hex;
}

std::string DemoUsage() {
    return "usage: kestrel demo [OPTION]...\n"
           "\n"
           "Loads the KESTREL driver into the emulated kernel, binds its filter to an\n"
           "emulated Ethernet adapter and streams a synthetic GigE Vision camera through\n"
           "it, mixed with background traffic (ARP, UDP, TCP, multicast, the camera's\n"
           "replies from control port 3956). An application thread captures the stream\n"
           "with the client library, reassembles every image and checks every pixel;\n"
           "everything that reaches the protocol above is compared with what was sent.\n"
           "Exits 1 if any data was wrong; loss from a full ring or the network (--loss) is\n"
           "reported, not failed.\n"
           "\n"
           "  --size WxH            image size (default 640x480)\n"
           "  --pixel-format F      mono8, mono10, mono12, mono14 or mono16 (default mono8)\n"
           "  --packet-size B       GigE Vision packet size: 1500 (standard frames) or 9000\n"
           "                        (jumbo frames); any of 576..9000 (default 1500)\n"
           "  --fps N               images per second; 0: as fast as the camera can (default 100)\n"
           "  --duration S          seconds the camera streams (default 3; with --images,\n"
           "                        no time limit unless given)\n"
           "  --images N            stop after N images\n"
           "  --slots N             slots in the application's capture ring, at least 2\n"
           "                        (default 4096)\n"
           "  --background N        background frames per second; 0: none (default 2000)\n"
           "  --batch N             frames per receive indication, 1..1024 (default 32)\n"
           "  --multicast           stream to multicast group 239.192.0.1: each packet is\n"
           "                        stored and also passed up\n"
#if KESTREL_HAVE_PNG
           "  --save-image FILE     write the last complete image as PNG\n"
#else
           "  --save-image FILE     write the last complete image as PNG (not in this build:\n"
           "                        it needs libpng, refused before the run)\n"
#endif
           "  --driver-image FILE   load the driver from its Windows image (kestrel.sys)\n"
           "                        instead of the driver linked in (32-bit build only)\n"
           "  --corrupt-image N     flip one pixel of image N at the adapter, to see the\n"
           "                        check catch it (the demo then exits 1)\n"
           "  --lockstep            the camera sends each image only once the application\n"
           "                        has read everything before it, on a simulated clock:\n"
           "                        the same run every time\n"
           "  --loss PERMILLE       the network loses PERMILLE packets in a thousand on the\n"
           "                        way from the camera (0..1000; default 0), resent ones too\n"
           "  --loss-seed N         what picks the lost packets (default 1): the same seed\n"
           "                        loses the same packets\n"
           "  --no-resend           the application does not ask the camera for lost packets\n"
           "                        again (by default it does: GVCP PACKETRESEND_CMD)\n"
           "  --help                this text\n"
           "  --                    the end of the options\n"
           "\n"
           "A paced camera with a duration sends fps x duration images (whole ones), one every\n"
           "1/fps s, and the run lasts the duration; rates are over the time the run took.\n"
           "SIGINT or SIGTERM stops the camera; the summary still comes.\n"
           "Exit status: 0 all data right, 1 wrong data, 2 bad arguments (a --driver-image the\n"
           "loader refuses included), 3 --save-image could not be written, 4 the run could not\n"
           "be made (the driver refused a request: a ring too large to map, say), 130 stopped\n"
           "by a signal.\n";
}

ParsedArguments ParseDemoArguments(const std::vector<std::string>& Args) {
    DemoSettings Settings;
    bool DurationGiven = false;
    for (std::size_t I = 0; I < Args.size(); ++I) {
        const std::string& Flag = Args[I];
        if (Flag == "--") {
            // The demo takes no operands: anything after the options is a mistake.
            if (I + 1 < Args.size()) throw UsageError("unexpected argument '" + Args[I + 1] + "' after --");
            break;
        }
        if (Flag == "--help" || Flag == "-h") return HelpRequested{};
        if (Flag == "--multicast") {
            Settings.Multicast = true;
            continue;
        }
        if (Flag == "--lockstep") {
            Settings.Lockstep = true;
            continue;
        }
        if (Flag == "--no-resend") {
            Settings.Resend = false;
            continue;
        }
        static constexpr std::string_view WithValue[] = {"--size",   "--pixel-format", "--packet-size", "--fps",
                                                         "--duration", "--images",     "--slots",       "--background",
                                                         "--batch",  "--save-image",   "--corrupt-image", "--driver-image",
                                                         "--loss",   "--loss-seed"};
        bool Known = false;
        for (std::string_view Each : WithValue) Known = Known || Flag == Each;
        if (!Known) throw UsageError("unknown option '" + Flag + "' (kestrel demo --help lists them)");
        if (I + 1 >= Args.size()) throw UsageError(Flag + " needs a value");
        const std::string& Value = Args[++I];
        auto Bad = [&](const std::string& Expected) { return UsageError(Flag + " " + Value + ": " + Expected); };

        if (Flag == "--size") {
            std::size_t Cross = Value.find('x');
            if (Cross == std::string::npos) throw Bad("expected WIDTHxHEIGHT, such as 640x480");
            auto Width = ParseWholeNumber<std::uint32_t>(std::string_view(Value).substr(0, Cross));
            auto Height = ParseWholeNumber<std::uint32_t>(std::string_view(Value).substr(Cross + 1));
            if (!Width || !Height || *Width == 0 || *Height == 0 || *Width > LargestSide || *Height > LargestSide) {
                throw Bad("expected WIDTHxHEIGHT, each 1.." + std::to_string(LargestSide));
            }
            Settings.Width = *Width;
            Settings.Height = *Height;
        } else if (Flag == "--pixel-format") {
            std::optional<std::uint32_t> Code;
            std::string Lower;
            for (char C : Value) Lower += static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
            for (const NamedFormat& Each : PixelFormats) {
                if (Lower == Each.Name) Code = Each.Code;
            }
            if (!Code) throw Bad("expected mono8, mono10, mono12, mono14 or mono16");
            Settings.PixelFormat = *Code;
        } else if (Flag == "--packet-size") {
            auto Size = ParseWholeNumber<std::uint32_t>(Value);
            if (!Size || *Size < SmallestPacketSize || *Size > LargestPacketSize) {
                throw Bad("expected 1500, 9000 or another size in 576..9000");
            }
            Settings.PacketSize = *Size;
        } else if (Flag == "--fps") {
            auto Rate = ParseDecimalNumber(Value);
            if (!Rate || *Rate < 0 || *Rate > 1e6) throw Bad("expected images per second, 0 for as fast as possible");
            Settings.FrameRate = *Rate;
        } else if (Flag == "--duration") {
            auto Seconds = ParseDecimalNumber(Value);
            if (!Seconds || *Seconds <= 0 || *Seconds > 3600) throw Bad("expected seconds, more than 0 and at most 3600");
            Settings.Duration = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*Seconds * 1000)));
            DurationGiven = true;
        } else if (Flag == "--images") {
            auto Count = ParseWholeNumber<std::uint64_t>(Value);
            if (!Count || *Count == 0) throw Bad("expected a number of images, at least 1");
            Settings.Images = *Count;
        } else if (Flag == "--slots") {
            auto Count = ParseWholeNumber<std::uint32_t>(Value);
            if (!Count || *Count < 2 || *Count > LargestSlotCount) {
                throw Bad("expected 2.." + std::to_string(LargestSlotCount) + " slots");
            }
            Settings.SlotCount = *Count;
        } else if (Flag == "--background") {
            auto Rate = ParseWholeNumber<std::uint32_t>(Value);
            if (!Rate || *Rate > 1000000) throw Bad("expected frames per second, 0..1000000");
            Settings.BackgroundRate = *Rate;
        } else if (Flag == "--batch") {
            auto Count = ParseWholeNumber<std::uint32_t>(Value);
            if (!Count || *Count == 0 || *Count > 1024) throw Bad("expected 1..1024 frames per indication");
            Settings.FramesPerIndication = *Count;
        } else if (Flag == "--save-image") {
            if (Value.empty()) throw Bad("expected a file name");
            Settings.SaveImagePath = Value;
            Settings.KeepLastImage = true;
        } else if (Flag == "--driver-image") {
            if (Value.empty()) throw Bad("expected a file name");
            // Refused here rather than by the loader, whatever the file.
            if (!machine::loader::LoadedImage::LoadsInThisBuild) {
                throw Bad("driver images load only in the 32-bit build (a 32-bit PE image cannot be mapped "
                          "into this 64-bit process)");
            }
            Settings.DriverImage = Value;
        } else if (Flag == "--loss") {
            auto Permille = ParseWholeNumber<std::uint32_t>(Value);
            if (!Permille || *Permille > 1000) throw Bad("expected packets lost per thousand, 0..1000");
            Settings.LossPermille = *Permille;
        } else if (Flag == "--loss-seed") {
            auto Seed = ParseWholeNumber<std::uint64_t>(Value);
            if (!Seed) throw Bad("expected a whole number");
            Settings.LossSeed = *Seed;
        } else if (Flag == "--corrupt-image") {
            auto Number = ParseWholeNumber<std::uint64_t>(Value);
            if (!Number || *Number == 0) throw Bad("expected the number of an image, counting from 1");
            Settings.CorruptImage = *Number;
        }
    }
    std::uint64_t PixelBytes = Settings.PixelFormat == machine::GvspMono8 ? 1 : 2;
    if (std::uint64_t{Settings.Width} * Settings.Height * PixelBytes > LargestImageBytes) {
        throw UsageError("--size " + std::to_string(Settings.Width) + "x" + std::to_string(Settings.Height) +
                         ": an image of more than 64 MiB");
    }
    if (Settings.Images > 0 && !DurationGiven) Settings.Duration = std::chrono::milliseconds::zero();
    std::optional<std::uint64_t> Planned = PlannedImages(Settings);
    if (Planned && *Planned == 0) {
        char Rate[64];
        std::snprintf(Rate, sizeof Rate, "--fps %g for %g s", Settings.FrameRate, Settings.Duration.count() / 1000.0);
        throw UsageError(std::string(Rate) + " sends no whole image: a longer --duration or a higher --fps");
    }
    if (Settings.CorruptImage > 0 && Planned && Settings.CorruptImage > *Planned) {
        throw UsageError("--corrupt-image " + std::to_string(Settings.CorruptImage) + ": the run sends " +
                         std::to_string(*Planned) + " images");
    }
    return Settings;
}

}  // namespace kestrel::tool::demo
