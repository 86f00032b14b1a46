// How holepunch-cat's datagrams on a UDP path are told apart from everything
// else that may come from the peer's endpoint.
//
// Every datagram that holepunch-cat sends on the path ends in a two-byte
// trailer: FRAME_MARK, then the kind of the datagram. A trailer rather than a
// header, because of what else the peer's endpoint may send: the client's
// probe is one byte, shorter than any trailer, and its time message is a
// signed 64-bit count of seconds, little-endian, whose last byte is 0x00 or
// 0xff for any time within 2^56 seconds of 1970; no kind has either value, so
// neither is ever taken for a frame, whatever the clock says. A header would
// sit where the time message's low bytes change every second.
#pragma once

constexpr unsigned char FRAME_MARK = 0xca;
constexpr int FRAME_TRAILER_LENGTH = 2;

enum class frame_kind : unsigned char {
    none = 0,         // not a frame: dropped
    hello = 1,        // the sender's path is open and it has heard nothing of ours yet
    hello_heard = 2,  // the sender's path is open and it has heard ours
    data = 3,         // the payload is the user's datagram
    keep_alive = 4,   // nothing else was sent for a while
    end = 5,          // the sender's input has ended
};

// The largest UDP payload over IPv4, and the largest datagram of the user's
// that fits before the trailer.
constexpr int LARGEST_UDP_PAYLOAD = 65507;
constexpr int LARGEST_FRAMED_DATA = LARGEST_UDP_PAYLOAD - FRAME_TRAILER_LENGTH;

// Each read of standard input or of a command's output is one datagram of at
// most this many bytes, so that it passes links of the common 1,280-byte IPv6
// minimum and tunnels without fragments.
constexpr int STREAM_DATAGRAM_LENGTH = 1200;

// Writes the trailer of `kind` after the first `payload_length` bytes of
// `datagram`, which has room for it. Returns the datagram's whole length.
int add_trailer(char* datagram, int payload_length, frame_kind kind);

// Reads a received datagram of `length` bytes: returns its kind, with the
// length of its payload in `payload_length` (only data has one), or none
// for anything that holepunch-cat does not send.
frame_kind read_frame(const char* datagram, int length, int& payload_length);
