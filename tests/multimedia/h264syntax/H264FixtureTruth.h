/*
 * Turns the text files that describe a fixture's expected output into plain lists, which a test
 * can compare with decoder results frame by frame. Both parsers read one line at a time and keep
 * no state between calls. A text file that cannot be opened raises no failure here and gives an
 * empty list, whereas a stream that cannot be read fails the running test.
 */
#pragma once
// The H.264 decoder fixtures (build/fixtures/h264dec) and ffmpeg's view of
// each: NAME.frames.txt (frame types and decoding order) and the framemd5
// files (size and MD5 of each cropped output frame, in output order).
#include "Fixtures.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace h264truth {

struct TruthFrame
{
    bool key = false;
    char type = '?';
    // Stays -1 when the line has no coded_picture_number, so a missing number cannot pass for
    // picture 0.
    int64_t coded = -1;
};

struct FrameHash
{
    int size = 0;
    std::string md5;
};

inline std::string FixturePath(const std::string& name)
{
    return fixtures::Path("h264dec/" + name);
}

inline std::vector<uint8_t> ReadStream(const std::string& name)
{
    std::vector<BYTE> bytes;
    // EXPECT records the failure without stopping, so the caller still receives whatever bytes
    // were read.
    EXPECT_TRUE(fixtures::Read("h264dec/" + name, &bytes)) << name;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// NAME.frames.txt: key_frame=1|pict_type=I|coded_picture_number=0
inline std::vector<TruthFrame> ReadTruth(const std::string& name)
{
    std::vector<TruthFrame> frames;
    std::ifstream in(FixturePath(name + ".frames.txt"));
    std::string line;
    while (std::getline(in, line)) {
        TruthFrame f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            size_t eq = field.find('=');
            // Pieces without '=' and keys not handled below leave the defaults in place.
            if (eq == std::string::npos)
                continue;
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "key_frame")
                f.key = value == "1";
            else if (key == "pict_type")
                f.type = value.empty() ? '?' : value[0];
            else if (key == "coded_picture_number")
                f.coded = std::stoll(value);
        }
        frames.push_back(f);
    }
    return frames;
}

// NAME + suffix (".framemd5", ".noloop.framemd5"), in output order.
inline std::vector<FrameHash> ReadFrameHashes(const std::string& name, const std::string& suffix = ".framemd5")
{
    std::vector<FrameHash> hashes;
    std::ifstream in(FixturePath(name + suffix));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int stream, dts, pts, duration, size;
        char md5[64] = {};
        // All six conversions must succeed or the line is dropped; %63s leaves room for the
        // terminating zero in md5[64].
        if (sscanf(line.c_str(), "%d, %d, %d, %d, %d, %63s", &stream, &dts, &pts, &duration, &size, md5) == 6)
            hashes.push_back({size, md5});
    }
    return hashes;
}

}  // namespace h264truth
