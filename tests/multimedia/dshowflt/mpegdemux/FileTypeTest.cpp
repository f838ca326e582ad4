#include "FileDetection.h"
#include "AudioFrameChain.h"
#include "CBuffer.h"
#include "DetectionInputs.h"
#include "FakeByteStream.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "MpegStreamReader.h"
#include "StreamSniffer.h"

#include <gtest/gtest.h>
#include <vfwmsgs.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

Bytes Text(const char* s, size_t total = 0)
{
    Bytes b(s, s + strlen(s));
    if (b.size() < total)
        b.resize(total, 0x55);
    return b;
}

// 188-byte packets: a sync byte at each of the first `syncs` packet starts of
// `packets` packets, zeros everywhere else.
Bytes TsLike(int packets, int syncs)
{
    Bytes b(packets * TS_PACKET_SIZE, 0);
    for (int i = 0; i < syncs; ++i)
        b[i * TS_PACKET_SIZE] = TS_SYNC_BYTE;
    return b;
}

// Packets one after the other, each 192 bytes (4-byte prefix, then the sync
// byte) when its letter is 'P' and 188 bytes when it is 'N'; 4 zero bytes at
// the end so that the walk reaches the last packet.
Bytes MixedPackets(const char* layout)
{
    Bytes b;
    for (const char* p = layout; *p; ++p) {
        if (*p == 'P')
            b.insert(b.end(), 4, 0);
        size_t at = b.size();
        b.insert(b.end(), TS_PACKET_SIZE, 0);
        b[at] = TS_SYNC_BYTE;
    }
    b.insert(b.end(), 4, 0);
    return b;
}

struct TypeCase
{
    const char* name;
    Bytes bytes;
    HRESULT expected;
    int expectedType;  // when S_OK; otherwise the type must stay as it was
};

TEST(GetStreamType, JudgesAProbeBuffer)
{
    Bytes amrThenTs = TsLike(30, 30);
    memcpy(amrThenTs.data(), "#!AMR\n", 6);
    Bytes prefixed192(21 * 192, 0);
    for (int i = 0; i < 21; ++i)
        prefixed192[i * 192 + 4] = TS_SYNC_BYTE;
    Bytes sequence = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13};
    sequence.resize(300, 0x55);

    const TypeCase cases[] = {
        {"RIFF", Text("RIFF", 5), VFW_E_INVALID_FILE_FORMAT, 0},
        {"RIFF in 4 bytes is not judged a container", Text("RIFF"), DETECT_UNDECIDED, 0},
        {"RealMedia", Text(".RMF", 100), VFW_E_INVALID_FILE_FORMAT, 0},
        {"Ogg", Text("OggS", 100), VFW_E_INVALID_FILE_FORMAT, 0},
        {"ISO base media ftyp",
         Text("\x55\x55\x55\x20"
              "ftyp",
              9),
         VFW_E_INVALID_FILE_FORMAT, 0},
        {"ISO base media mdat",
         Text("\x55\x55\x55\x20"
              "mdat",
              9),
         VFW_E_INVALID_FILE_FORMAT, 0},
        {"ISO base media moov",
         Text("\x55\x55\x55\x20"
              "moov",
              9),
         VFW_E_INVALID_FILE_FORMAT, 0},
        {"moov in 8 bytes is not judged a container",
         Text("\x55\x55\x55\x20"
              "moov"),
         DETECT_UNDECIDED, 0},
        {"AMR magic before transport-stream data", amrThenTs, S_OK, FILETYPE_AMR},
        {"21 sync bytes in 188 x 30 bytes", TsLike(30, 21), S_OK, FILETYPE_TS188},
        {"20 sync bytes in 188 x 30 bytes", TsLike(30, 20), DETECT_UNDECIDED, 0},
        {"one packet is no transport stream", TsLike(1, 1), DETECT_UNDECIDED, 0},
        {"every sync byte behind a 4-byte prefix", prefixed192, S_OK, FILETYPE_TS192},
        {"prefixes on exactly half of the packets", MixedPackets("PNPNPNPNPNPNPNPNPNPN"), S_OK, FILETYPE_TS188},
        {"prefixes on one more than half", MixedPackets("PNPNPNPNPNPNPNPNPNPP"), S_OK, FILETYPE_TS192},
        {"MPEG video sequence header", sequence, S_OK, FILETYPE_MPEG_VIDEO},
        {"filler only", Bytes(4048, 0x55), DETECT_UNDECIDED, 0},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBytes probe(c.bytes);
        int type = 1234;
        DWORD flags = 0xABCD;
        HRESULT hr = GetStreamType(probe.data(), probe.size(), &type, &flags);
        EXPECT_EQ(c.expected, hr);
        if (hr == S_OK) {
            EXPECT_EQ(c.expectedType, type);
        } else {
            EXPECT_EQ(1234, type);
            EXPECT_EQ(0xABCDu, flags);
        }
    }
}

TEST(GetStreamType, KeepsTheSniffersFlagsOnlyWhenTheSnifferDecided)
{
    Bytes sequence = {0, 0, 1, 0xB3, 0x0B};
    int type = -1;
    DWORD flags = 0;
    ASSERT_EQ(S_OK, GetStreamType(sequence.data(), (int)sequence.size(), &type, &flags));
    EXPECT_EQ(SNIFF_BEGINS_SEQUENCE | SNIFF_SEQUENCE_HEADER, flags);
    Bytes ts = TsLike(30, 30);
    flags = 0x77;
    ASSERT_EQ(S_OK, GetStreamType(ts.data(), (int)ts.size(), &type, &flags));
    EXPECT_EQ(0x77u, flags);
    EXPECT_EQ(E_POINTER, GetStreamType(ts.data(), (int)ts.size(), nullptr, &flags));
    EXPECT_EQ(DETECT_UNDECIDED, GetStreamType(nullptr, 100, &type, &flags));
}

TEST(FindTransportSync, WantsAWholePacketFromTheSyncByte)
{
    Bytes b(400, 0);
    b[10] = TS_SYNC_BYTE;
    b[250] = TS_SYNC_BYTE;
    EXPECT_EQ(10, FindTransportSync(b.data(), 400));
    // The sync byte at 250 has only 150 bytes after it.
    EXPECT_EQ(-1, FindTransportSync(b.data() + 11, 389));
    EXPECT_EQ(-1, FindTransportSync(b.data(), 10 + 187));
    EXPECT_EQ(10, FindTransportSync(b.data(), 10 + 188));
    EXPECT_EQ(-1, FindTransportSync(nullptr, 400));
}

// A reader over bytes in memory (through the byte-stream road).
MpegStreamReader* MemoryReader(const Bytes& bytes, FakeByteStream** streamOut = nullptr)
{
    FakeByteStream* stream = new FakeByteStream(bytes);
    MpegStreamReader* reader = MpegStreamReader::Create();
    reader->SetByteStream(stream);
    if (streamOut)
        *streamOut = stream;
    else
        stream->Release();
    return reader;
}

struct Detection
{
    HRESULT hr = E_UNEXPECTED;
    int type = 1234;
    DWORD flags = 0;
    LONGLONG dataStart = -1;
    LONG reprobed = -1;
    int used = -1;
};

Detection Detect(MpegStreamReader* reader)
{
    Detection d;
    CBuffer packetBuffer;
    d.hr = DetectFileType(reader, &packetBuffer, &d.type, &d.flags, &d.dataStart, &d.reprobed);
    d.used = packetBuffer.m_nUsed;
    return d;
}

Detection DetectBytes(const Bytes& bytes)
{
    MpegStreamReader* reader = MemoryReader(bytes);
    Detection d = Detect(reader);
    reader->Release();
    return d;
}

Detection DetectFile(const std::wstring& path)
{
    MpegStreamReader* reader = MpegStreamReader::Create();
    Detection d;
    if (SUCCEEDED(reader->OpenFile(path.c_str())))
        d = Detect(reader);
    reader->Release();
    return d;
}

enum Reprobe
{
    NO_REPROBE,
    REPROBE_WHOLE_FILE,
    REPROBE_256K,
};

struct FixtureDetection
{
    const char* name;
    HRESULT expected;
    int type;
    Reprobe reprobe;
};

const FixtureDetection kFixtureTypes[] = {
    {"c0.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"c100.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"c1000.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"c1.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"cat_seamless.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"wrap200.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"cat_back.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"cat_fwd.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"cat_repeat.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"es_aac.adts", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_aac_44k.adts", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_ac3.ac3", S_OK, FILETYPE_AC3, NO_REPROBE},
    {"es_ac3_51.ac3", S_OK, FILETYPE_AC3, NO_REPROBE},
    {"es_amr_frames.amr", S_OK, FILETYPE_AMR, NO_REPROBE},
    {"es_ac3_640k_32k.ac3", S_OK, FILETYPE_AC3, NO_REPROBE},
    // E-AC-3 shares the AC-3 sync word, but its frames are no AC-3 frames.
    {"es_eac3.eac3", VFW_E_INVALID_FILE_FORMAT, -1, NO_REPROBE},
    {"es_h264.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    // Begins with an access unit delimiter, not with a parameter set.
    {"es_h264_aud.h264", S_OK, FILETYPE_H264, REPROBE_256K},
    {"es_h264_mbaff.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_sar.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_slices4.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_sarext.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_1080.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_gray.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_422p10.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_444.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_hrd.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_60.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_h264_120.h264", S_OK, FILETYPE_H264, NO_REPROBE},
    {"es_hevc.hevc", S_OK, FILETYPE_H265, NO_REPROBE},
    {"es_hevc_1080.hevc", S_OK, FILETYPE_H265, NO_REPROBE},
    {"es_mp2.mp2", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp2_192k.mp2", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_128k_44k.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_64k_22k.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_id3v23.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_id3v24.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_plain.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mp3_tags.mp3", S_OK, FILETYPE_MPEG_AUDIO, NO_REPROBE},
    {"es_mpeg1.m1v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"es_mpeg1_169.m1v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"es_mpeg2.m2v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"es_mpeg2_169.m2v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"es_mpeg2_ilace.m2v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"es_mpeg2_ntsc.m2v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    // Begins with a visual object sequence (B0): judged again, over the
    // whole file since it is shorter than 256 KB.
    {"es_mpeg4.m4v", S_OK, FILETYPE_MPEG4, REPROBE_WHOLE_FILE},
    {"es_mpeg4_ntsc.m4v", S_OK, FILETYPE_MPEG4, REPROBE_WHOLE_FILE},
    {"es_mpeg4_sar.m4v", S_OK, FILETYPE_MPEG4, REPROBE_WHOLE_FILE},
    {"es_mpeg4_film.m4v", S_OK, FILETYPE_MPEG4, REPROBE_WHOLE_FILE},
    {"foreign.avi", VFW_E_INVALID_FILE_FORMAT, -1, NO_REPROBE},
    {"foreign.mp4", VFW_E_INVALID_FILE_FORMAT, -1, NO_REPROBE},
    {"foreign.ogg", VFW_E_INVALID_FILE_FORMAT, -1, NO_REPROBE},
    {"ps_h264_mp2.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_hevc_mp2.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg1_mp2.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg1_mp3.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg2_3streams.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg2_ac3.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg2_ac3_lpcm.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg2_lpcm.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg2_mp2.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_mpeg4_mp2.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ps_vcd.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"seek_dvd_ac3.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"seek_mpeg1.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"seek_mpeg2.m2v", S_OK, FILETYPE_MPEG_VIDEO, NO_REPROBE},
    {"seek_mpeg2.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"seek_h264.vob", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
    {"ts_188.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_programs.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_192.m2ts", S_OK, FILETYPE_TS192, NO_REPROBE},
    {"ts_seek.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_seek.m2ts", S_OK, FILETYPE_TS192, NO_REPROBE},
    {"ts_c0.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_c100.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_c1000.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_cat_back.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_cat_fwd.ts", S_OK, FILETYPE_TS188, NO_REPROBE},
    {"ts_wrap.mpg", S_OK, FILETYPE_PROGRAM, NO_REPROBE},
};

TEST(DetectFileType, NamesEveryFixtureFile)
{
    std::map<std::string, const FixtureDetection*> table;
    for (const FixtureDetection& f : kFixtureTypes)
        table[f.name] = &f;
    std::vector<std::string> names = fixtures::List();
    ASSERT_FALSE(names.empty()) << "no fixtures in " << fixtures::Dir();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto it = table.find(name);
        ASSERT_NE(table.end(), it) << "a fixture without an expected type";
        const FixtureDetection& f = *it->second;
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));

        Detection d = DetectFile(fixtures::WidePath(name));
        EXPECT_EQ(f.expected, d.hr);
        if (f.expected != S_OK)
            continue;
        EXPECT_EQ(f.type, d.type);
        EXPECT_EQ(0, d.dataStart);
        EXPECT_EQ(FIRST_PROBE_SIZE, d.used);
        LONG reprobed = f.reprobe == NO_REPROBE ? 0 : f.reprobe == REPROBE_256K ? REPROBE_SIZE : (LONG)bytes.size();
        EXPECT_EQ(reprobed, d.reprobed);
        if (f.reprobe == REPROBE_256K) {
            EXPECT_GT(bytes.size(), (size_t)REPROBE_SIZE);
        }
        if (f.reprobe == REPROBE_WHOLE_FILE) {
            EXPECT_LT(bytes.size(), (size_t)REPROBE_SIZE);
        }
    }
}

TEST(DetectFileType, Needs4048Bytes)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &bytes));
    for (size_t n : {(size_t)4047, (size_t)4048}) {
        SCOPED_TRACE(n);
        std::wstring path = fixtures::WriteTemp("detect_short.vob", bytes.data(), n);
        ASSERT_FALSE(path.empty());
        Detection d = DetectFile(path);
        DeleteFileW(path.c_str());
        if (n == 4047) {
            EXPECT_EQ(S_FALSE, d.hr);
            EXPECT_EQ(FILETYPE_UNDECIDED, d.type);
            EXPECT_EQ(-1, d.dataStart);
        } else {
            EXPECT_EQ(S_OK, d.hr);
            EXPECT_EQ(FILETYPE_PROGRAM, d.type);
            EXPECT_EQ(0, d.reprobed);
        }
    }
}

TEST(DetectFileType, ReprobesOverTheBytesActuallyRead)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mpeg4.m4v", &bytes));
    // Exactly the first probe: the re-probe judges the same 4048 bytes.
    std::wstring path = fixtures::WriteTemp("detect_4048.m4v", bytes.data(), 4048);
    Detection d = DetectFile(path);
    DeleteFileW(path.c_str());
    EXPECT_EQ(S_OK, d.hr);
    EXPECT_EQ(FILETYPE_MPEG4, d.type);
    EXPECT_EQ(4048, d.reprobed);

    // A byte stream that cannot tell its length.
    FakeByteStream* stream = nullptr;
    MpegStreamReader* reader = MemoryReader(bytes, &stream);
    stream->m_bUnknownLength = true;
    d = Detect(reader);
    EXPECT_EQ(S_OK, d.hr);
    EXPECT_EQ(FILETYPE_MPEG4, d.type);
    EXPECT_EQ((LONG)bytes.size(), d.reprobed);
    reader->Release();
    stream->Release();
}

TEST(DetectFileType, AnElementaryFileTheReprobeCannotDecideIsRefused)
{
    // Within the first probe: three H.264 slice units; further on three
    // H.265 slice units, which balance the counts.
    Bytes bytes(8192, 0x55);
    const BYTE h264Slice[] = {0, 0, 1, 0x61, 0x11};
    const BYTE h265Slice[] = {0, 0, 1, 0x02, 0x11};
    for (int i = 0; i < 3; ++i) {
        memcpy(&bytes[100 + i * 50], h264Slice, sizeof(h264Slice));
        memcpy(&bytes[5000 + i * 50], h265Slice, sizeof(h265Slice));
    }
    Detection d = DetectBytes(bytes);
    EXPECT_EQ(DETECT_UNDECIDED, d.hr);
    EXPECT_EQ(FILETYPE_H264, d.type);  // the first verdict stays
    EXPECT_EQ(8192, d.reprobed);
}

TEST(DetectFileType, FailuresOfTheFirstReadComeBackUnchanged)
{
    FakeByteStream* stream = nullptr;
    MpegStreamReader* reader = MemoryReader(Bytes(10000, 0x55), &stream);
    stream->m_hrRead = E_ACCESSDENIED;
    Detection d = Detect(reader);
    EXPECT_EQ(E_ACCESSDENIED, d.hr);
    EXPECT_EQ(FILETYPE_UNDECIDED, d.type);
    reader->Release();
    stream->Release();

    CBuffer buffer;
    int type;
    DWORD flags;
    LONGLONG start;
    EXPECT_EQ(E_POINTER, DetectFileType(nullptr, &buffer, &type, &flags, &start, nullptr));
}

TEST(DetectFileType, UndecidedDataIsAcceptedAsUndecided)
{
    Detection d = DetectBytes(Bytes(10000, 0x55));
    EXPECT_EQ(S_OK, d.hr);
    EXPECT_EQ(FILETYPE_UNDECIDED, d.type);
    EXPECT_EQ(0, d.reprobed);
}

// Random bytes of several seeds and lengths are full of audio sync-word
// pairs, and the sniffer alone takes most of them for audio; without a run of
// frames they are no audio. The judgement of a buffer names no type; the
// detection at open refuses them, or leaves them undecided when the sniffer
// made no guess at all.
TEST(DetectFileType, RandomDataIsRefused)
{
    int audioGuesses = 0, cases = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        for (size_t length : {(size_t)4096, (size_t)65536, (size_t)300000}) {
            SCOPED_TRACE(std::to_string(seed) + " " + std::to_string(length));
            Bytes bytes = detection::RandomBytes(seed, length);
            GuardedBytes probe(bytes.data(), bytes.size() < (size_t)REPROBE_SIZE ? bytes.size() : REPROBE_SIZE);
            int code = DetectStreamType(probe.data(), probe.size(), nullptr);
            audioGuesses += (code == SNIFF_MPEG_AUDIO || code == SNIFF_AC3) ? 1 : 0;
            ++cases;

            int type = 1234;
            DWORD flags = 0;
            EXPECT_NE(S_OK, GetStreamType(probe.data(), probe.size(), &type, &flags));
            EXPECT_EQ(1234, type);

            Detection d = DetectBytes(bytes);
            EXPECT_TRUE(d.hr == VFW_E_INVALID_FILE_FORMAT || (d.hr == S_OK && d.type == FILETYPE_UNDECIDED))
                << std::hex << d.hr << " type " << std::dec << d.type;
        }
    }
    EXPECT_GT(audioGuesses, cases / 2);
}

struct AudioInput
{
    const char* name;
    int type;
    // Whether the sniffer still names the coding with junk in front. The
    // frames of the 5.1 files hold start codes: without the frame at the
    // start they read as balanced H.264 and H.265 units (undecided) or, with
    // a system header code, as a program stream.
    bool junkNamed;
};

const AudioInput kAudioInputs[] = {
    {"es_mp2.mp2", FILETYPE_MPEG_AUDIO, true},
    {"es_mp2_192k.mp2", FILETYPE_MPEG_AUDIO, true},
    {"es_mp3_plain.mp3", FILETYPE_MPEG_AUDIO, true},
    {"es_mp3_64k_22k.mp3", FILETYPE_MPEG_AUDIO, true},
    {"es_aac.adts", FILETYPE_MPEG_AUDIO, true},
    {"es_aac_44k.adts", FILETYPE_MPEG_AUDIO, true},
    {"es_ac3.ac3", FILETYPE_AC3, true},
    {"es_ac3_51.ac3", FILETYPE_AC3, false},
    {"es_ac3_640k_32k.ac3", FILETYPE_AC3, false},
};

// Real audio with junk in front of its first frame, behind an ID3v2 tag
// (also one longer than the re-probe, whose frames only a further read
// reaches), or with its last frame cut, is still detected.
TEST(DetectFileType, AudioWithJunkATagOrACutLastFrameIsDetected)
{
    for (const AudioInput& input : kAudioInputs) {
        SCOPED_TRACE(input.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(input.name, &file));
        std::vector<std::pair<std::string, Bytes>> variants = {
            {"last frame cut", Bytes(file.begin(), file.end() - 100)},
        };
        if (input.junkNamed) {
            variants.push_back({"junk", detection::Prepended(detection::RandomBytes(7, 300), file)});
            variants.push_back({"zeros", detection::Prepended(Bytes(1000, 0), file)});
        }
        if (input.type == FILETYPE_MPEG_AUDIO) {
            variants.push_back({"tag", detection::WithID3v2Tag(file, 3000)});
            variants.push_back({"long tag", detection::WithID3v2Tag(file, 300000)});
        }
        for (const auto& v : variants) {
            SCOPED_TRACE(v.first);
            Detection d = DetectBytes(v.second);
            EXPECT_EQ(S_OK, d.hr);
            EXPECT_EQ(input.type, d.type);
        }
    }
}

// A pack or system header code inside audio frames (here in the first frame
// of the 640 kb/s AC-3 file, and in an ID3v2 tag's body) does not make the
// audio a program stream. Data that begins with an audio sync word but is no
// run of frames stays a program stream.
TEST(DetectFileType, AudioWhoseBytesHoldAPackCodeIsStillAudio)
{
    const BYTE systemHeader[] = {0, 0, 1, 0xBB};
    const BYTE packHeader[] = {0, 0, 1, 0xBA};
    Bytes ac3;
    ASSERT_TRUE(fixtures::Read("es_ac3_640k_32k.ac3", &ac3));
    auto code = std::search(ac3.begin(), ac3.begin() + FIRST_PROBE_SIZE, systemHeader, systemHeader + 4);
    ASSERT_NE(ac3.begin() + FIRST_PROBE_SIZE, code) << "the fixture no longer holds the code";
    GuardedBytes ac3Probe(ac3.data(), FIRST_PROBE_SIZE);
    EXPECT_EQ(SNIFF_PROGRAM_STREAM, DetectStreamType(ac3Probe.data(), ac3Probe.size(), nullptr));

    Bytes mp3;
    ASSERT_TRUE(fixtures::Read("es_mp3_plain.mp3", &mp3));
    Bytes tagged = detection::WithID3v2Tag(mp3, 200);
    std::copy(packHeader, packHeader + 4, tagged.begin() + 100);

    Bytes program;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    Bytes syncThenProgram = detection::Prepended({0xFF, 0xFD, 0x00, 0x00}, program);

    const struct
    {
        const char* name;
        const Bytes& bytes;
        int type;
    } cases[] = {
        {"AC-3", ac3, FILETYPE_AC3},
        {"MPEG audio behind a tag", tagged, FILETYPE_MPEG_AUDIO},
        {"a program stream behind a sync word", syncThenProgram, FILETYPE_PROGRAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Detection d = DetectBytes(c.bytes);
        EXPECT_EQ(S_OK, d.hr);
        EXPECT_EQ(c.type, d.type);
        GuardedBytes probe(c.bytes.data(), FIRST_PROBE_SIZE);
        int type = -1;
        DWORD flags = 0;
        EXPECT_EQ(S_OK, GetStreamType(probe.data(), probe.size(), &type, &flags));
        // Three 3840-byte frames do not fit the first probe: the judgement of
        // the probe alone keeps the program stream.
        EXPECT_EQ(c.type == FILETYPE_AC3 ? FILETYPE_PROGRAM : c.type, type);
    }
}

// A tag that claims more bytes than the input has leaves no frames to find.
TEST(DetectFileType, ATagThatRunsPastTheEndIsRefused)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &file));
    Bytes tagged = detection::WithID3v2Tag(file, 300000);
    tagged.resize(200000);
    Detection d = DetectBytes(tagged);
    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, d.hr);
}

// Truncations and byte flips of every fixture go through detection (over a
// reader) and through the probe judgement and the sniffer (over a buffer that
// ends at a no-access page). Nothing may crash, and every answer is one of
// the documented ones.
TEST(DetectFileType, DamagedFixturesAreJudgedSafely)
{
    std::vector<std::string> names = fixtures::List();
    ASSERT_FALSE(names.empty());
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    auto check = [](const Bytes& bytes) {
        Detection d = DetectBytes(bytes);
        EXPECT_TRUE(d.hr == S_OK || d.hr == S_FALSE || d.hr == VFW_E_INVALID_FILE_FORMAT) << std::hex << d.hr;
        EXPECT_TRUE(d.type >= FILETYPE_UNDECIDED && d.type <= FILETYPE_AMR) << d.type;
        EXPECT_TRUE(d.reprobed >= 0 && d.reprobed <= REPROBE_SIZE && d.reprobed <= (LONG)bytes.size());

        size_t n = bytes.size() < (size_t)REPROBE_SIZE ? bytes.size() : REPROBE_SIZE;
        GuardedBytes probe(bytes.data(), n);
        int type = 1234;
        DWORD flags = 0;
        HRESULT hr = GetStreamType(probe.data(), probe.size(), &type, &flags);
        EXPECT_TRUE(hr == S_OK || hr == DETECT_UNDECIDED || hr == VFW_E_INVALID_FILE_FORMAT);
        uint32_t sniffFlags;
        int code = DetectStreamType(probe.data(), probe.size(), &sniffFlags);
        EXPECT_TRUE(code == SNIFF_UNKNOWN || (code >= SNIFF_H264 && code <= SNIFF_AC3)) << code;
    };

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        const size_t size = bytes.size();
        std::vector<size_t> cuts = {0,   1,   2,   3,    4,    5,    6,    8,     9,      187,    188,    189,     192,
                                    193, 376, 377, 4047, 4048, 4049, 8192, 65536, 262143, 262144, 262145, size - 1};
        for (int i = 1; i < 8; ++i)
            cuts.push_back(size * i / 8 + next() % 97);
        for (size_t cut : cuts) {
            if (cut > size)
                continue;
            SCOPED_TRACE(cut);
            check(Bytes(bytes.begin(), bytes.begin() + cut));
        }
        for (int round = 0; round < 6; ++round) {
            Bytes damaged = bytes;
            size_t span = size < (size_t)REPROBE_SIZE ? size : REPROBE_SIZE;
            for (int flip = 0; flip < 64; ++flip) {
                // Favour the first probe, where the judgement happens.
                size_t at = flip % 2 ? next() % 4048 % span : next() % span;
                damaged[at] ^= (BYTE)(1 + next() % 255);
            }
            SCOPED_TRACE(round);
            check(damaged);
        }
    }
}

}  // namespace
