// What applications share with the KESTREL driver: the control device's
// names, its five control codes, the records exchanged through them and the
// layout of a slot in the capture buffer.
//
// Every record has a fixed layout on 32- and 64-bit builds alike: unsigned
// 32-bit little-endian numbers, except addresses and ports, which hold their
// bytes exactly as they stand in the IPv4 and UDP headers (network order).
// No header is included, so the driver, Win32 programs and the Linux tools
// all read the same definitions.
#pragma once

// ---------------------------------------------------------------------------
// Names of the control device
// ---------------------------------------------------------------------------
#define KESTREL_DEVICE_NAME u"\\Device\\KESTREL"
#define KESTREL_SYMBOLIC_NAME u"\\DosDevices\\KESTREL"
// The name an application opens (CreateFile on Windows).
#define KESTREL_USER_PATH "\\\\.\\KESTREL"

// ---------------------------------------------------------------------------
// Control codes: device type in bits 16..31, required access in bits 14..15,
// function number in bits 2..13, transfer method in bits 0..1
// ---------------------------------------------------------------------------
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif

#define IOCTL_STREAM_CONFIGURE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_QUERY_VERSION CTL_CODE(FILE_DEVICE_UNKNOWN, 0x105, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MAP_BUFFER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x112, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_WAIT_SLOTS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x113, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STREAM_OPTION CTL_CODE(FILE_DEVICE_UNKNOWN, 0x114, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_STREAM_CONFIGURE == 0x00220400, "IOCTL_STREAM_CONFIGURE");
static_assert(IOCTL_QUERY_VERSION == 0x00220414, "IOCTL_QUERY_VERSION");
static_assert(IOCTL_MAP_BUFFER == 0x0022044A, "IOCTL_MAP_BUFFER");
static_assert(IOCTL_WAIT_SLOTS == 0x0022044C, "IOCTL_WAIT_SLOTS");
static_assert(IOCTL_STREAM_OPTION == 0x00220450, "IOCTL_STREAM_OPTION");

static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned short) == 2, "32- and 16-bit fields");

// ---------------------------------------------------------------------------
// IOCTL_STREAM_CONFIGURE input: the stream a handle captures
// ---------------------------------------------------------------------------
struct StreamConfiguration {
    unsigned int SourceAddress;  // IPv4 address of the sender, network order
    unsigned short StreamPort;   // UDP destination port, network order
    unsigned short Reserved;     // not read
    unsigned int SlotSize;       // bytes per slot
};
static_assert(sizeof(StreamConfiguration) == 12, "StreamConfiguration is 12 bytes");
static_assert(__builtin_offsetof(StreamConfiguration, SourceAddress) == 0, "SourceAddress at 0");
static_assert(__builtin_offsetof(StreamConfiguration, StreamPort) == 4, "StreamPort at 4");
static_assert(__builtin_offsetof(StreamConfiguration, SlotSize) == 8, "SlotSize at 8");

// ---------------------------------------------------------------------------
// IOCTL_STREAM_OPTION input
// ---------------------------------------------------------------------------
#define OPTION_RAW_FRAMES 1          // slots receive whole frames; Value not read; cannot be undone
#define OPTION_DESTINATION_FILTER 2  // Value: IPv4 destination, network order; 0 = any destination

struct StreamOption {
    unsigned int Selector;
    unsigned int Value;
};
static_assert(sizeof(StreamOption) == 8, "StreamOption is 8 bytes");
static_assert(__builtin_offsetof(StreamOption, Selector) == 0, "Selector at 0");
static_assert(__builtin_offsetof(StreamOption, Value) == 4, "Value at 4");

// ---------------------------------------------------------------------------
// IOCTL_QUERY_VERSION output: 3.1.1.0, most significant first
// ---------------------------------------------------------------------------
struct DriverVersion {
    unsigned int Major;
    unsigned int Minor;
    unsigned int Build;
    unsigned int Revision;
};
static_assert(sizeof(DriverVersion) == 16, "DriverVersion is 16 bytes");
static_assert(__builtin_offsetof(DriverVersion, Major) == 0, "Major at 0");
static_assert(__builtin_offsetof(DriverVersion, Minor) == 4, "Minor at 4");
static_assert(__builtin_offsetof(DriverVersion, Build) == 8, "Build at 8");
static_assert(__builtin_offsetof(DriverVersion, Revision) == 12, "Revision at 12");

#define KESTREL_VERSION_MAJOR 3
#define KESTREL_VERSION_MINOR 1
#define KESTREL_VERSION_BUILD 1
#define KESTREL_VERSION_REVISION 0

// ---------------------------------------------------------------------------
// IOCTL_WAIT_SLOTS output: the slots StartIndex, StartIndex + 1, ... up to,
// not including, EndIndex, wrapping from the last slot to slot 0. Never empty.
// The range belongs to the application until its next wait request is
// answered; the driver writes none of its slots before then.
// ---------------------------------------------------------------------------
struct SlotRange {
    unsigned int StartIndex;
    unsigned int EndIndex;
};
static_assert(sizeof(SlotRange) == 8, "SlotRange is 8 bytes");
static_assert(__builtin_offsetof(SlotRange, StartIndex) == 0, "StartIndex at 0");
static_assert(__builtin_offsetof(SlotRange, EndIndex) == 4, "EndIndex at 4");

// ---------------------------------------------------------------------------
// Slots. The capture buffer (the output buffer of IOCTL_MAP_BUFFER) holds
// BufferLength / SlotSize slots; slot i starts at byte i * SlotSize.
//
// Payload mode: a length word, then the UDP payload; the rest of the slot is
// left as it was. Whole-frame mode: the frame from its first byte (the
// Ethernet destination address), with no length word.
// ---------------------------------------------------------------------------
struct PayloadSlotHeader {
    unsigned int PayloadLength;  // bytes of UDP payload that follow
};
static_assert(sizeof(PayloadSlotHeader) == 4, "the payload length word is 4 bytes");
#define KESTREL_PAYLOAD_OFFSET 4

// Classification reads the frame's first 50 bytes; shorter frames are never captured.
#define KESTREL_HEADER_VIEW_LENGTH 50
// Frames from this UDP source port (GigE Vision control) are never captured.
#define KESTREL_CONTROL_PORT 3956
