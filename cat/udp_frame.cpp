#include "udp_frame.h"

int add_trailer(char* datagram, int payload_length, frame_kind kind)
{
    datagram[payload_length] = static_cast<char>(FRAME_MARK);
    datagram[payload_length + 1] = static_cast<char>(kind);
    return payload_length + FRAME_TRAILER_LENGTH;
}

frame_kind read_frame(const char* datagram, int length, int& payload_length)
{
    payload_length = 0;
    if (length < FRAME_TRAILER_LENGTH) return frame_kind::none;
    if (static_cast<unsigned char>(datagram[length - 2]) != FRAME_MARK) return frame_kind::none;
    const unsigned char kind = static_cast<unsigned char>(datagram[length - 1]);
    const int payload = length - FRAME_TRAILER_LENGTH;
    if (kind == static_cast<unsigned char>(frame_kind::data)) {
        payload_length = payload;
        return frame_kind::data;
    }
    // Only data carries a payload: anything else with one is no frame of ours.
    if (payload != 0) return frame_kind::none;
    switch (kind) {
        case static_cast<unsigned char>(frame_kind::hello):
            return frame_kind::hello;
        case static_cast<unsigned char>(frame_kind::hello_heard):
            return frame_kind::hello_heard;
        case static_cast<unsigned char>(frame_kind::keep_alive):
            return frame_kind::keep_alive;
        case static_cast<unsigned char>(frame_kind::end):
            return frame_kind::end;
        default:
            return frame_kind::none;
    }
}
