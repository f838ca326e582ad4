#include "OutputPinTestSupport.h"
#include "BitWriter.h"
#include "DescriptorRecords.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"

namespace {
// A measured file rate reaches the MPEG audio pin's format block; a pin of
// another type keeps its block.
TEST_F(OutputPinTest, AudioBitrateGoesIntoTheFormatBlockOfAnAudioPinOnly)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    m_pDmx->SetFileType(5);
    CBaseDmxOutputPin* pin = MakePin(-1, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    PacketInfo info = {};
    info.PID = (DWORD)-1;
    info.substreamId = -1;
    info.payloadPresent = 1;
    ASSERT_EQ(S_OK, pin->SendData(&info, bytes.data(), 4096, 0));
    ASSERT_TRUE(pin->IsFormatKnown());
    ASSERT_GE(pin->GetNativeType().cbFormat, 14u);
    pin->SetAudioBitrate(128000);
    EXPECT_EQ(16000u, reinterpret_cast<const WAVEFORMATEX*>(pin->GetNativeType().pbFormat)->nAvgBytesPerSec);

    CBaseDmxOutputPin::SetParserCreator(MakeFakeParser);
    RecordingSink sink;
    CBaseDmxOutputPin* video = MakePin(0x1E0, 0, &sink);
    Feed(video, 9000, Bytes(16, 0xAA, 1), 0);
    ASSERT_TRUE(video->IsFormatKnown());
    const ULONG before = video->GetNativeType().cbFormat;
    video->SetAudioBitrate(128000);
    EXPECT_EQ(before, video->GetNativeType().cbFormat);
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, video->GetNativeType().majortype));
}

// The objectTypeIndication of a stream's descriptor record selects the
// kind, and a new kind a new parser; the record is the pin's own copy.
TEST_F(OutputPinTest, StreamInfoRetypesThePinByObjectType)
{
    const struct
    {
        LONG type;
        int kind;  // -2: the pin keeps its kind and parser
    } cases[] = {{32, 4},  {33, 1},  {64, 7},  {96, 0},   {101, 0}, {102, 7}, {104, 7},
                 {105, 6}, {106, 3}, {107, 6}, {108, -2}, {0, -2},  {200, -2}};
    BYTE dsi[3] = {0x12, 0x10, 0x56};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CBaseDmxOutputPin* pin = MakePin(0x101, 5, nullptr);
        ASSERT_NE(nullptr, pin);
        ASSERT_EQ(nullptr, pin->GetParser());
        ESEntry entry = {};
        entry.key = 0x101;
        entry.objectTypeIndication = c.type;
        entry.pDecoderSpecificInfo = dsi;
        entry.decoderSpecificInfoLength = 3;
        EXPECT_EQ(S_OK, pin->SetStreamInfo(&entry));
        if (c.kind == -2) {
            EXPECT_EQ(5, pin->GetCurrentKind());
            EXPECT_EQ(nullptr, pin->GetParser());
        } else {
            EXPECT_EQ(c.kind, pin->GetCurrentKind());
            EXPECT_NE(nullptr, pin->GetParser());
        }
        pin->LockESInfo();
        const ESEntry* kept = pin->GetESInfo();
        ASSERT_NE(nullptr, kept);
        EXPECT_EQ(c.type, kept->objectTypeIndication);
        ASSERT_EQ(3, kept->decoderSpecificInfoLength);
        EXPECT_NE(dsi, kept->pDecoderSpecificInfo);
        EXPECT_EQ(0, memcmp(dsi, kept->pDecoderSpecificInfo, 3));
        pin->UnlockESInfo();
    }
    // The same type again changes nothing: the parser stays.
    CBaseDmxOutputPin* pin = MakePin(0x102, 5, nullptr);
    ESEntry entry = {};
    entry.objectTypeIndication = 33;
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    CBaseParse* parser = pin->GetParser();
    ASSERT_NE(nullptr, parser);
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    EXPECT_EQ(parser, pin->GetParser());
}

// A sync-layer configuration: the packet cached when it arrives is dropped
// at the next packet start, and each later payload's sync-layer header is
// read, its composition and decoding times becoming the packet's.
TEST_F(OutputPinTest, SyncLayerHeadersAreReadWithTheStreamsConfiguration)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Without a configuration nothing is read.
    BYTE raw[10] = {0xE0, 0, 0, 0, 0x20, 0, 0, 0, 0x40, 0x99};
    const BYTE* cursor = raw;
    LONG bits = 80, bitOffset = 0;
    PacketInfo info = {};
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(raw, cursor);
    EXPECT_EQ(80, bits);

    Feed(pin, 9000, Bytes(16, 0xAA, 1), 0);
    const int parsedBefore = m_script.parses;
    SLConfigRecord config = {};
    config.useAccessUnitStartFlag = 1;
    config.useTimeStampsFlag = 1;
    config.timeStampLength = 32;
    ESEntry entry = {};
    entry.objectTypeIndication = 0;
    entry.pSLConfig = &config;
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    Feed(pin, 12600, Bytes(16, 1, 2), 100);
    EXPECT_EQ(parsedBefore, m_script.parses) << "the packet cached before the configuration is dropped";

    // Access unit start, DTS and CTS flags, a 32-bit DTS and CTS, padded to
    // a byte boundary: 9 bytes.
    BitWriter w;
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 1);
    w.U(32, 45000);
    w.U(32, 48600);
    w.U(5, 0);
    std::vector<BYTE> header(w.Bytes().begin(), w.Bytes().end());
    ASSERT_EQ(9u, header.size());
    header.push_back(0x99);
    cursor = header.data();
    bits = (LONG)header.size() * 8;
    bitOffset = 0;
    info = {};
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(header.data() + 9, cursor);
    EXPECT_EQ(8, bits);
    EXPECT_EQ(9u, info.SLHeaderLength);
    EXPECT_EQ(3u, info.PTS_DTS_flags);
    EXPECT_EQ(48600, info.PTS);
    EXPECT_EQ(45000, info.DTS);
    // A PES PTS stays.
    cursor = header.data();
    bits = (LONG)header.size() * 8;
    info = {};
    info.PTS_DTS_flags = 2;
    info.PTS = 777;
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(2u, info.PTS_DTS_flags);
    EXPECT_EQ(777, info.PTS);
}

// PES-output mode: the parser sees the payloads, the media stream gets
// whole packets, header included.
TEST_F(OutputPinTest, PesOutputDeliversWholePackets)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    MediaType mt(&MEDIATYPE_MPEG2_PES);
    ASSERT_EQ(S_OK, pin->SetMediaType(&mt));
    ASSERT_TRUE(pin->IsPesOutput());
    ASSERT_TRUE(pin->IsCachingPES());
    std::vector<std::vector<BYTE>> packets;
    for (int i = 0; i < 3; ++i) {
        std::vector<BYTE> packet = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
        std::vector<BYTE> payload = Bytes(20, i == 0 ? 0xAA : 1, (BYTE)(i + 2));
        packet.insert(packet.end(), payload.begin(), payload.end());
        packets.push_back(packet);
        PacketInfo info = {};
        info.PESHeaderPresent = 1;
        info.payloadPresent = 1;
        info.payload_unit_start_indicator = 1;
        info.PID = 0x1E0;
        info.fileOffset = 100 * i;
        info.PES_packet_length = 20;
        info.PTS_DTS_flags = 2;
        info.PTS = 9000 + 3600 * i;
        info.pPESStart = packets.back().data();
        info.PESHeaderLength = 14;
        EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&info));
        EXPECT_EQ(S_OK, pin->AddPESHeader(&info));
        EXPECT_EQ(S_OK, pin->AddPayload(&info, packets.back().data() + 14, 20));
    }
    pin->FlushPESBuffer();
    ASSERT_EQ(3u, sink.m_samples.size());
    ASSERT_EQ(3u, m_script.parsed.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(packets[i] == sink.m_samples[i].bytes) << i;
        EXPECT_TRUE(std::vector<BYTE>(packets[i].begin() + 14, packets[i].end()) == m_script.parsed[i]) << i;
    }
    // Another type leaves the mode: a header is not taken.
    MediaType video(&MEDIATYPE_Video);
    ASSERT_EQ(S_OK, pin->SetMediaType(&video));
    EXPECT_FALSE(pin->IsPesOutput());
}

// The open's bookkeeping empties every PES buffer without parsing it.
TEST_F(OutputPinTest, ClearPESBuffersDropsWhatIsCached)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    Feed(pin, 9000, Bytes(16, 0xAA, 1), 0);
    const int parsed = m_script.parses;
    m_pDmx->ClearPESBuffers();
    Feed(pin, 12600, Bytes(16, 1, 2), 100);
    EXPECT_EQ(parsed, m_script.parses);
    pin->FlushPESBuffer();
    EXPECT_EQ(parsed + 1, m_script.parses);
}

TEST_F(OutputPinTest, NotifyDemuxPassesThePinNumberAndStopTimeHasNoLimit)
{
    MakePin(0x1C0, 6, nullptr);
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, nullptr);
    EXPECT_EQ(S_OK, pin->NotifyDemux());
    EXPECT_EQ(2, m_pDmx->m_nNotified);
    IMFSample* sample = nullptr;
    ASSERT_EQ(S_OK, MFCreateSample(&sample));
    EXPECT_TRUE(pin->CheckStopTime(nullptr, 0));
    EXPECT_TRUE(pin->CheckStopTime(sample, 0));
    sample->SetSampleTime(0x7FFFFFFFFFFFFFF0LL);
    EXPECT_TRUE(pin->CheckStopTime(sample, 3));
    sample->Release();
}
}  // namespace
