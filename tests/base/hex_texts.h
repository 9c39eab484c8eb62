// The hexadecimal texts that HexStringToInt reads, and so the /Code switch
// values that CmdLine::GetCode reads: one table for both.
#pragma once
#include <cstdint>

struct HexText {
  const char* text;
  bool ok;
  uint32_t value;
};

inline constexpr HexText kHexTexts[] = {
    {"0xFF", true, 255},
    {"ff", true, 255},
    {"FF", true, 255},
    {"0XFF", true, 255},
    {"0X1f", true, 31},
    {"0x4DE", true, 1246},
    {"4de", true, 1246},
    {" 4DE", true, 1246},
    {"  ff", true, 255},
    {"12zz", true, 0x12},
    {"FFFFFFFF", true, 0xFFFFFFFFu},
    {"80000001", true, 0x80000001u},
    {"xyz", false, 0},
    {"", false, 0},
};
