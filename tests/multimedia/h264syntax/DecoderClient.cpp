/*
 * Drives one decoder object from creation to release. FeedNal hands each unit over, slices through
 * the two slice calls and other types through Q264_ProcessNalu, logs the result and calls Drain,
 * which moves finished pictures into frames. DecodeStream feeds the split units in order and then
 * calls End. In guarded mode the decoder's partition buffer points into a slot owned here, so the
 * destructor has to put the original pointer back.
 */
#include "DecoderClient.h"
#include "H264Nalu.h"
#include <cstring>

namespace {
const size_t kSlotSize = 1 << 20;
}

DecoderClient::DecoderClient(bool reconstruct, bool guarded, IH264MacroblockLayer* layer) : m_guarded(guarded)
{
    m_decoder = Q264_CreateDecoderObject();
    if (!m_decoder || Q264_StartDecoder(m_decoder) != Q264_OK)
        return;
    if (layer)
        m_decoder->macroblockLayer = layer;
    Q264_SetOptions(m_decoder, reconstruct ? 0 : 1, 0);
    if (guarded) {
        m_nalSlot.reset(new GuardedBytes(kSlotSize));
        m_payloadSlot.reset(new GuardedBytes(kSlotSize));
        m_ownBuffer = m_decoder->img.currentSlice->partArr[0].bitstream->streamBuffer;
    }
}

DecoderClient::~DecoderClient()
{
    if (!m_decoder)
        return;
    // Must run before Q264_StopDecoder, so that teardown meets the partition's own pointer and not
    // memory owned by m_payloadSlot.
    if (m_ownBuffer && m_decoder->img.currentSlice)
        m_decoder->img.currentSlice->partArr[0].bitstream->streamBuffer = m_ownBuffer;
    Q264_StopDecoder(m_decoder);
    Q264_FreeDecoderObject(m_decoder);
}

std::vector<std::vector<uint8_t>> DecoderClient::SplitNalUnits(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> units;
    size_t n = s.size(), i = 0;
    auto startCode = [&](size_t at) { return at + 2 < n && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
    while (i < n && !startCode(i))
        ++i;
    while (i < n) {
        size_t begin = i + 3, end = begin;
        while (end < n && !startCode(end))
            ++end;
        // Drops the zero bytes between units, among them the extra zero of a four-byte start code:
        // 00 00 00 01 67 42 00 00 00 01 68 gives 67 42 and 68.
        size_t last = end;
        while (last > begin && s[last - 1] == 0)
            --last;
        if (last > begin)
            units.emplace_back(s.begin() + (long)begin, s.begin() + (long)last);
        i = end;
    }
    return units;
}

int32_t DecoderClient::FeedNal(const uint8_t* bytes, size_t length)
{
    if (!m_decoder || length == 0)
        return Q264_DECODE_FAILED;
    // StripNaluEmulationBytes edits in place, so it gets a copy and the caller's bytes stay as
    // they were.
    std::vector<uint8_t> copy(bytes, bytes + length);
    NALU nalu = {};
    nalu.buffer = copy.data();
    nalu.length = (int32_t)copy.size();
    nalu.capacity = nalu.length;
    StripNaluEmulationBytes(&nalu);
    if (m_guarded && (size_t)nalu.length <= kSlotSize) {
        // Placed after stripping, so that the last remaining byte is the one next to the guard
        // page.
        nalu.buffer = const_cast<uint8_t*>(m_nalSlot->Place(copy.data(), (size_t)nalu.length));
        // The decoder copies the payload to its partition: put that copy
        // right before a guard page too.
        m_decoder->img.currentSlice->partArr[0].bitstream->streamBuffer =
            const_cast<uint8_t*>(m_payloadSlot->Place(copy.data() + 1, (size_t)nalu.length - 1));
    }
    nalu.nal_unit_type = nalu.buffer[0] & 0x1F;
    nalu.nal_ref_idc = (nalu.buffer[0] >> 5) & 3;
    nalu.forbidden_zero_bit = nalu.buffer[0] >> 7;
    int32_t result;
    if (nalu.nal_unit_type == 1 || nalu.nal_unit_type == 5) {
        int32_t codingType = 0, newPicture = 0;
        result = Q264_ReadSliceHeader(m_decoder, &nalu, &codingType, &newPicture);
        if (result == Q264_OK) {
            if (newPicture) {
                // A number is taken only after the header was read successfully and before the
                // slice is processed; Drain reads it back as decodeIndex. It also indexes
                // idrPictures, which grows in the same step.
                m_decoder->img.info.callerValues[0] = pictures++;
                idrPictures.push_back(nalu.nal_unit_type == 5);
            }
            result = Q264_ProcessNaluSlice(m_decoder);
        }
    } else {
        result = Q264_ProcessNalu(m_decoder, &nalu);
    }
    units.push_back({nalu.nal_unit_type, result});
    Drain();
    return result;
}

void DecoderClient::Drain()
{
    for (;;) {
        H264_OUTPUT_DESC desc = {};
        size_t lumaBytes = (size_t)m_width * m_height;
        // Chroma planes are a quarter of luma each: 176x144 needs 25344 * 3 / 2 = 38016 bytes. The
        // extra 16 keep the buffer non-empty while the size is still 0x0.
        m_planes.resize(lumaBytes * 3 / 2 + 16);
        desc.luma = m_planes.data();
        desc.cb = desc.luma + lumaBytes;
        desc.cr = desc.cb + lumaBytes / 4;
        desc.width = m_width;
        desc.height = m_height;
        int32_t r = Q264_GetOutputFrame(m_decoder, &desc);
        // The size starts at 0x0, and a mismatch reports the one to retry with. Once adopted, the
        // same size no longer meets this condition, so the loop cannot spin on it.
        if (r == Q264_OUTPUT_MISMATCH && (desc.pictureWidth != m_width || desc.pictureHeight > m_height)) {
            m_width = desc.pictureWidth;
            m_height = desc.pictureHeight;
            continue;
        }
        if (r <= 0)
            return;
        Frame f;
        f.result = r;
        f.poc = desc.poc;
        f.codingType = desc.info.codingType;
        f.options = desc.info.options;
        f.decodeIndex = desc.info.callerValues[0];
        f.width = desc.pictureWidth;
        f.height = desc.pictureHeight;
        if (!(desc.info.options & H264_OPTION_NO_RECONSTRUCTION)) {
            size_t luma = (size_t)f.width * f.height;
            f.yuv.assign(desc.luma, desc.luma + luma);
            f.yuv.insert(f.yuv.end(), desc.cb, desc.cb + luma / 4);
            f.yuv.insert(f.yuv.end(), desc.cr, desc.cr + luma / 4);
        }
        frames.push_back(f);
    }
}

void DecoderClient::End()
{
    if (!m_decoder)
        return;
    Q264_EndDecoder(m_decoder);
    Drain();
}

void DecoderClient::DecodeStream(const std::vector<uint8_t>& stream)
{
    for (const std::vector<uint8_t>& nal : SplitNalUnits(stream))
        FeedNal(nal);
    End();
}
