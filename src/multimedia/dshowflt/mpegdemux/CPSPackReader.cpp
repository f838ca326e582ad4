/*
 * Steps through an MPEG program stream header by header, using a caller-supplied window as a read
 * cache. NextPacket computes where the next header should start from the current pack or packet,
 * and falls back to a start-code scan when no start code is found there. Reads go through GetData,
 * which may refill the window, so a pointer it returned is good only until the next call. A
 * negative m_nPackOffset means no position yet; m_nPacketOffset of -1 means the position is the
 * pack header itself.
 */
#include "CPSPackReader.h"
#include "MpegStreamReader.h"

namespace {

const LONGLONG NO_LIMIT = 0x7FFFFFFFFFFFFFFFLL;
const BYTE PACK_CODE = 0xBA;
const BYTE END_CODE = 0xB9;
const LONG MIN_WINDOW = 16;

}  // namespace

CPSPackReader::CPSPackReader(MpegStreamReader* reader, BYTE* window, LONG capacity)
      : m_pReader(reader), m_pWindow(window), m_nCapacity(window && capacity > 0 ? capacity : 0), m_nValid(0),
        m_nPackOffset(-1), m_nPacketOffset(-1), m_nWindowOffset(-1), m_nEnd(NO_LIMIT)
{}

HRESULT CPSPackReader::Refill(LONGLONG offset, LONG n)
{
    if (!m_pReader || !m_pWindow)
        return E_POINTER;
    if (n > m_nCapacity)
        return E_POINTER;
    if (offset < 0 || n < 0)
        return E_INVALIDARG;
    // Invalidated before the read, because a failed read may already have overwritten bytes that
    // the old offset described.
    m_nWindowOffset = -1;
    m_nValid = 0;
    LONG got = n;
    HRESULT hr = ReadAtOffset(m_pReader, &offset, m_pWindow, &got);
    if (FAILED(hr))
        return hr;
    m_nWindowOffset = offset;
    m_nValid = got;
    return hr;
}

int CPSPackReader::GetData(LONGLONG offset, LONG n, const BYTE** data, LONG* count)
{
    if (!data || !count)
        return E_POINTER;
    *data = nullptr;
    *count = 0;
    if (offset < 0 || n < 0)
        return E_INVALIDARG;
    if (offset >= m_nEnd)
        return 2;
    if ((LONGLONG)n > m_nEnd - offset)
        n = (LONG)(m_nEnd - offset);
    if (n > m_nCapacity)
        n = m_nCapacity;
    bool inside =
        m_nWindowOffset >= 0 && offset >= m_nWindowOffset && offset - m_nWindowOffset + n <= (LONGLONG)m_nValid;
    if (!inside) {
        // A whole window from offset on, so that the following small reads
        // are served from it.
        LONGLONG span = m_nEnd - offset;
        HRESULT hr = Refill(offset, span < m_nCapacity ? (LONG)span : m_nCapacity);
        if (FAILED(hr))
            return hr;
    }
    // A short read near the end of input leaves fewer than n bytes here; the call still returns 0,
    // so callers must check count.
    LONG at = (LONG)(offset - m_nWindowOffset);
    LONG avail = m_nValid - at;
    *data = m_pWindow + at;
    *count = avail < n ? (avail > 0 ? avail : 0) : n;
    return 0;
}

const BYTE* CPSPackReader::Bytes(LONGLONG offset, LONG n)
{
    const BYTE* data;
    LONG count;
    if (GetData(offset, n, &data, &count) != 0 || count < n)
        return nullptr;
    return data;
}

int CPSPackReader::NextPacket(BYTE* streamId)
{
    if (!streamId)
        return E_POINTER;
    *streamId = PACK_CODE;
    if (m_nCapacity < MIN_WINDOW)
        return E_POINTER;
    if (m_nPackOffset < 0)
        return Resync();

    LONGLONG next;
    if (m_nPacketOffset >= 0 && m_nPacketOffset != m_nPackOffset) {
        const BYTE* p = Bytes(m_nPacketOffset + 4, 2);
        if (!p)
            return Resync();
        // Start code and length field take 6 bytes: a packet at 2048 with length bytes 07 FA
        // (2042) puts the next header at 4096.
        next = m_nPacketOffset + 6 + (((LONG)p[0] << 8) | p[1]);
    } else {
        const BYTE* p = Bytes(m_nPackOffset + 4, 10);
        if (!p) {
            // An MPEG-1 pack needs only 8 bytes after its code.
            p = Bytes(m_nPackOffset + 4, 8);
            if (!p || (p[0] & 0xC0) != 0)
                return Resync();
        }
        // Top bits 00 mark an MPEG-1 pack of 12 bytes. Otherwise the header is 14 bytes plus the
        // stuffing count in the low three bits of p[9]: FA gives 2, so 16. The 8-byte fallback
        // never reaches p[9].
        next = (p[0] & 0xC0) == 0 ? m_nPackOffset + 12 : m_nPackOffset + 14 + (p[9] & 7);
    }

    const BYTE* code = Bytes(next, 4);
    if (!code || code[0] != 0 || code[1] != 0 || code[2] != 1)
        return Resync();
    *streamId = code[3];
    if (code[3] == PACK_CODE) {
        m_nPackOffset = next;
        m_nPacketOffset = -1;
        return 0;
    }
    m_nPacketOffset = next;
    return code[3] == END_CODE ? 2 : 0;
}

int CPSPackReader::Resync()
{
    // Starts one byte past the current header, or the scan would find the same start code again.
    LONGLONG at = m_nPacketOffset >= 0 ? m_nPacketOffset : m_nPackOffset;
    return ResyncFrom(at < 0 ? 0 : at + 1);
}

int CPSPackReader::ResyncFrom(LONGLONG offset)
{
    return SyncFrom(offset, false);
}

int CPSPackReader::ResyncToPacketFrom(LONGLONG offset)
{
    return SyncFrom(offset, true);
}

int CPSPackReader::SyncFrom(LONGLONG offset, bool bPackets)
{
    if (m_nCapacity < MIN_WINDOW)
        return E_POINTER;
    if (offset < 0)
        offset = 0;
    for (;;) {
        const BYTE* data;
        LONG count;
        int r = GetData(offset, m_nCapacity, &data, &count);
        if (r == 2)
            return 1;
        if (r != 0)
            return r;
        // Also guarantees progress: with at least 4 bytes, the step of count - 3 below is at least
        // 1.
        if (count < 4)
            return 1;
        for (LONG i = 0; i + 3 < count; ++i) {
            if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
                continue;
            const BYTE code = data[i + 3];
            if (code == PACK_CODE) {
                m_nPackOffset = offset + i;
                m_nPacketOffset = -1;
                return 0;
            }
            // Lower codes, such as video slices, occur inside payloads and are passed over.
            if (bPackets && code > PACK_CODE) {
                // The pack this packet lies in was not seen: the packet
                // stands for it.
                m_nPacketOffset = offset + i;
                // Kept different from m_nPacketOffset so that NextPacket advances by the packet's
                // length instead of parsing a pack header.
                m_nPackOffset = m_nPacketOffset - 1;
                return 0;
            }
        }
        // Read the last 3 bytes again: a start code may cross the windows.
        offset += count - 3;
    }
}
