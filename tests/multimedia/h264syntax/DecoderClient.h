#pragma once
// A client of the decoding API as the tests drive it: splits a byte stream
// into NAL units, removes their emulation bytes, feeds them one at a time,
// numbers each picture through the caller values of its information block
// and drains the output after every NAL unit and at the end.
#include "H264Decoder.h"
#include "H264MacroblockLayer.h"
#include "GuardedBytes.h"
#include <cstdint>
#include <memory>
#include <vector>

class DecoderClient
{
public:
    struct Frame
    {
        int32_t result = 0;  // of Q264_GetOutputFrame
        int32_t poc = 0;
        int32_t codingType = 0;
        int32_t options = 0;
        int64_t decodeIndex = -1;  // the picture's number in decoding order
        int32_t width = 0, height = 0;
        std::vector<uint8_t> yuv;  // Y, Cb, Cr packed, when reconstructed
    };
    struct Unit
    {
        int type;
        int32_t result;  // of Q264_ProcessNalu, or of the slice's header and then its decoding
    };

    // guarded: every NAL unit lies before a no-access page, and so does the
    // payload the decoder copies into its partition. layer stands in for the
    // decoder's own macroblock layer when given.
    explicit DecoderClient(bool reconstruct = false, bool guarded = false, IH264MacroblockLayer* layer = nullptr);
    ~DecoderClient();
    H264_DECODER* Decoder() { return m_decoder; }

    // The whole stream, then Q264_EndDecoder and the last frames.
    void DecodeStream(const std::vector<uint8_t>& stream);
    // One NAL unit (header byte first, emulation bytes included).
    int32_t FeedNal(const uint8_t* bytes, size_t length);
    int32_t FeedNal(const std::vector<uint8_t>& nal) { return FeedNal(nal.data(), nal.size()); }
    void End();
    void Drain();

    std::vector<Frame> frames;
    std::vector<Unit> units;
    int64_t pictures = 0;           // pictures begun
    std::vector<bool> idrPictures;  // by picture number: begun by an IDR slice

    // The NAL units of a byte stream, start codes removed.
    static std::vector<std::vector<uint8_t>> SplitNalUnits(const std::vector<uint8_t>& stream);

private:
    H264_DECODER* m_decoder = nullptr;
    bool m_guarded;
    std::unique_ptr<GuardedBytes> m_nalSlot;
    std::unique_ptr<GuardedBytes> m_payloadSlot;
    uint8_t* m_ownBuffer = nullptr;  // the partition's own buffer while the guarded one stands in
    std::vector<uint8_t> m_planes;
    int32_t m_width = 0, m_height = 0;
};
