// Reading and writing the 16- and 32-bit fields of the STUN and port-mapping
// messages, which put the most significant byte first.
#pragma once

inline unsigned read_16(const unsigned char* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

inline unsigned long read_32(const unsigned char* p)
{
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | static_cast<unsigned long>(p[3]);
}

inline void write_16(unsigned char* p, unsigned value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

inline void write_32(unsigned char* p, unsigned long value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}
