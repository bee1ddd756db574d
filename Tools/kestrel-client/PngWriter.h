#pragma once
// Writes 8-bit RGBA pictures as PNG files, with the PNG encoder of libavcodec.
#include <cstdint>
#include <string>
#include <vector>

namespace KestrelClient
{
// `rgba` holds width x height pixels, four bytes each, top row first. False when the picture cannot be
// encoded or the file cannot be written.
bool WriteRgbaPng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
} // namespace KestrelClient
