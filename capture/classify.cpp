// Classification of a received frame against the sessions' streams. Only the
// frame's first 50 bytes are read, in place: the Ethernet type, the IPv4
// protocol, addresses and header length, and the UDP ports and length. What
// depends on the frame alone is read once per frame; what a session adds is
// three comparisons, first without any lock and, if they pass, again under
// its SessionLock, which decides. Addresses and ports are compared
// exactly as their bytes stand in the frame with the values the session
// holds, so no byte order is ever changed.
#include "capture/capture.h"

static const ULONG EthernetHeaderLength = 14;
static const ULONG UdpHeaderLength = 8;
// The largest IPv4 header length (in 32-bit words) whose UDP header still
// lies inside the 50-byte view: 14 + 4 * 7 + 8 = 50.
static const ULONG MaximumIhl = 7;
// Stream packets carry at least 4 bytes of payload behind the UDP header.
static const ULONG MinimumUdpLength = 12;

static ULONG ReadUlongInPlace(const UCHAR* Bytes) {
    ULONG Value;
    memcpy(&Value, Bytes, sizeof(Value));
    return Value;
}

static USHORT ReadUshortInPlace(const UCHAR* Bytes) {
    USHORT Value;
    memcpy(&Value, Bytes, sizeof(Value));
    return Value;
}

BOOLEAN ReadStreamHeaders(const UCHAR* View, ULONG FrameLength, StreamHeaders* Headers) {
    if (FrameLength < 28) {
        return FALSE;
    }
    // EtherType IPv4; a VLAN tag (81 00) is not looked through.
    if (View[12] != 0x08 || View[13] != 0x00) {
        return FALSE;
    }
    // IPv4 protocol UDP.
    if (View[23] != 17) {
        return FALSE;
    }
    ULONG Ihl = View[14] & 0x0F;
    if (Ihl > MaximumIhl) {
        return FALSE;
    }
    const UCHAR* Udp = View + EthernetHeaderLength + 4 * Ihl;
    // Never take packets sent from the GigE Vision control port (3956).
    if (Udp[0] == 0x0F && Udp[1] == 0x74) {
        return FALSE;
    }
    ULONG UdpLength = ((ULONG)Udp[4] << 8) | Udp[5];
    if (UdpLength < MinimumUdpLength) {
        return FALSE;
    }

    Headers->SourceAddress = ReadUlongInPlace(View + 26);
    Headers->DestinationAddress = ReadUlongInPlace(View + 30);
    Headers->DestinationPort = ReadUshortInPlace(Udp + 2);
    // The first byte of the IPv4 destination address: 224.0.0.0/4.
    Headers->Multicast = (BOOLEAN)(View[30] >= 224 && View[30] <= 239);
    Headers->HeaderLength = EthernetHeaderLength + 4 * Ihl + UdpHeaderLength;
    Headers->PayloadLength = UdpLength - UdpHeaderLength;
    return TRUE;
}

BOOLEAN HeadersMatchStream(const CaptureSession* Session, const StreamHeaders* Headers) {
    // The same comparisons as the walk's look without the lock: under the
    // lock no configuration is in progress, so they read one whole
    // description and decide.
    return StreamKeyMayMatch(Session, Headers);
}
