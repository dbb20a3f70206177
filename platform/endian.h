// Little-endian fixed-width fields: every integer stored in a file is read and written here.
#pragma once

#include <cstdint>

// Builds integers from single bytes, lowest first, so neither the host's byte order nor the
// alignment of p matters. The signed readers reinterpret the unsigned result: bytes FE FF give
// 0xFFFE, which is -2. The caller vouches for two or four bytes at p.
inline uint16_t le_get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline int16_t le_get16s(const uint8_t* p) {
  return static_cast<int16_t>(le_get16(p));
}

inline uint32_t le_get32(const uint8_t* p) {
  // Each byte is widened before its shift: as an int, 0x80 shifted by 24 would not fit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t le_get32s(const uint8_t* p) {
  return static_cast<int32_t>(le_get32(p));
}

inline void le_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void le_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
