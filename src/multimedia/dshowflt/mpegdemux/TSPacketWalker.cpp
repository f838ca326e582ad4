#include "TSPacketWalker.h"
#include "CMpegPacketParser.h"
#include "FileDetection.h"
#include "MpegStreamReader.h"

#include <cstring>

LONG TransportPacketSize(int fileType)
{
    return fileType == FILETYPE_TS192 ? TS_PACKET_SIZE + TS_TIMESTAMP_PREFIX : TS_PACKET_SIZE;
}

TSPacketWalker::TSPacketWalker(CMpegPacketParser* parser, MpegStreamReader* reader, BYTE* buffer, LONG size)
      : m_pParser(parser), m_pReader(reader), m_pBuffer(buffer), m_nSize(size > 0 ? size : 0), m_nUsed(0), m_nCursor(0),
        m_nStep(0), m_nPacket(0), m_nStride(TransportPacketSize(parser ? parser->GetFileType() : FILETYPE_TS188)),
        m_nBufferBase(0), m_nReadPos(0), m_nStop(0), m_nPacketOffset(-1), m_hrRead(S_OK), m_bEnded(TRUE)
{}

void TSPacketWalker::Start(LONGLONG offset, LONGLONG stopOffset)
{
    m_nUsed = m_nCursor = m_nStep = m_nPacket = 0;
    m_nBufferBase = m_nReadPos = offset < 0 ? 0 : offset;
    m_nStop = stopOffset;
    m_nPacketOffset = -1;
    m_hrRead = S_OK;
    m_bEnded = !m_pParser || !m_pReader || !m_pBuffer || m_nSize == 0;
}

BOOL TSPacketWalker::Refill()
{
    if (m_bEnded || m_nReadPos >= m_nStop) {
        m_bEnded = TRUE;
        return FALSE;
    }
    const LONG keep = m_nUsed - m_nCursor;
    if (keep >= m_nSize) {
        m_bEnded = TRUE;
        return FALSE;
    }
    if (keep > 0 && m_nCursor > 0)
        memmove(m_pBuffer, m_pBuffer + m_nCursor, (size_t)keep);
    m_nBufferBase += m_nCursor;
    m_nCursor = 0;
    m_nUsed = keep;
    LONGLONG at = m_nReadPos;
    LONG got = m_nSize - keep;
    m_hrRead = ReadAtOffset(m_pReader, &at, m_pBuffer + keep, &got);
    if (FAILED(m_hrRead) || got <= 0) {
        m_bEnded = TRUE;
        return FALSE;
    }
    m_nUsed += got;
    m_nReadPos += got;
    // A short read is the last one: its packets are still walked.
    if (m_hrRead != S_OK)
        m_bEnded = TRUE;
    return TRUE;
}

int TSPacketWalker::Next(PacketInfo* info)
{
    if (!info)
        return E_POINTER;
    m_nCursor += m_nStep;
    if (m_nCursor > m_nUsed)
        m_nCursor = m_nUsed;
    m_nStep = 0;
    for (;;) {
        const BYTE* cursor = m_pBuffer + m_nCursor;
        LONG left = m_nUsed - m_nCursor;
        LONG length = 0;
        int r = m_pParser ? m_pParser->SyncToNextPacket(&cursor, &left, &length) : PACKET_PACK_HEADER;
        if (r < 0)
            return r;
        if (r == PACKET_READY) {
            const LONG sync = (LONG)(cursor - m_pBuffer);
            const LONG start = sync - (m_nStride - TS_PACKET_SIZE);
            // A sync byte counts when the next packet's follows it: a 0x47 in
            // a payload does not. Without the next packet's first byte the
            // buffer is completed first; at the end of the data it counts.
            if (sync + m_nStride < m_nUsed) {
                if (m_pBuffer[sync + m_nStride] != TS_SYNC_BYTE) {
                    m_nCursor = start + 1;
                    continue;
                }
            } else if (m_nSize > m_nStride && !m_bEnded && m_nReadPos < m_nStop) {
                m_nCursor = start;
                Refill();
                continue;
            }
            m_nCursor = sync;
            m_nPacket = m_nCursor;
            r = m_pParser->ParsePacketInfo(info, cursor, length, m_nBufferBase + m_nCursor);
            m_nPacketOffset = info->fileOffset;
            if (r < 0)
                return r;
            // An invalid packet: the search for a sync byte goes on after it.
            m_nStep = r == PACKET_READY ? length : 1;
            return r == PACKET_READY ? WALK_PACKET : WALK_INVALID;
        }
        // The bytes that cannot begin a packet have been stepped over.
        m_nCursor = (LONG)(cursor - m_pBuffer);
        if (!Refill())
            return WALK_END;
    }
}
