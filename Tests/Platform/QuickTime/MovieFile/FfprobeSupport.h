#pragma once
// ffprobe's JSON for a movie file, and the packet checksums it prints, for the tests that compare the
// reader's samples with what ffprobe finds.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace QTFileTest
{
// ffprobe's JSON answer for the options `what` on `path`, written beside the file.
inline boost::property_tree::ptree Probe(const std::string& path, const std::string& what)
{
    const std::string out = path + "." + std::to_string(std::hash<std::string>()(what)) + ".json";
    const std::string command =
        "ffprobe -v error " + what + " -of json '" + path + "' >'" + out + "' 2>/dev/null";
    EXPECT_EQ(RunCommand(command), 0) << command;
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(out, tree);
    return tree;
}

inline uint32_t Adler32(const uint8_t* data, size_t size)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i)
    {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// A checksum as ffprobe's -show_data_hash adler32 prints it.
inline std::string AdlerText(uint32_t value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "adler32:%08x", value);
    return buffer;
}
} // namespace QTFileTest
