#include "CMpeg2PicOrder.h"
#include "Mpeg2VideoSyntax.h"
#include "StartCodes.h"

namespace {

const DWORD kPictureCodingExtensionId = 8;
const DWORD kIntraPicture = 1;
const DWORD kTopField = 1;
const DWORD kBottomField = 2;
const DWORD kFramePicture = 3;

// The first slice start code: no header of the picture comes after it.
inline bool IsSliceCode(BYTE code)
{
    return code >= 0x01 && code <= 0xAF;
}

}  // namespace

CMpeg2PicOrder::CMpeg2PicOrder()
{
    Restart();
}

void CMpeg2PicOrder::Restart()
{
    m_bStarted = false;
    m_nBase = m_nLast = 0;
    m_bFirstField = false;
    m_nFieldReference = 0;
}

int CMpeg2PicOrder::Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out)
{
    int begin = BeginFrameOrder(frame, size, frameDuration, out);
    if (begin != S_OK)
        return begin;
    const BYTE* end = frame + size;
    bool sequence = false, gop = false, picture = false;
    DWORD reference = 0, type = 0, structure = kFramePicture;
    for (const BYTE* code = FindStartCode(frame, size); code; code = FindStartCode(code, (LONG)(end - code))) {
        LONG left = (LONG)(end - code - 1);
        if (!picture) {
            if (*code == MPEG2_SEQUENCE_HEADER_CODE) {
                sequence = true;
            } else if (*code == MPEG2_GOP_CODE) {
                gop = true;
            } else if (*code == MPEG2_PICTURE_CODE) {
                if (left < 2)
                    return FRAME_ORDER_UNKNOWN;
                reference = ((DWORD)code[1] << 2) | (code[2] >> 6);
                type = (code[2] >> 3) & 7;
                picture = true;
            }
            continue;
        }
        if (IsSliceCode(*code) || *code == MPEG2_PICTURE_CODE)
            break;
        if (*code != MPEG2_EXTENSION_CODE)
            continue;
        // An extension cut before its identifier may be the picture coding one.
        if (left < 1)
            return FRAME_ORDER_UNKNOWN;
        if ((DWORD)(code[1] >> 4) == kPictureCodingExtensionId) {
            if (left < 3)
                return FRAME_ORDER_UNKNOWN;
            structure = code[3] & 3;
            break;
        }
    }
    if (!picture)
        return FRAME_ORDER_UNKNOWN;

    bool restart = !m_bStarted || gop || (sequence && type == kIntraPicture);
    LONG unwrapped;
    if (gop || (sequence && type == kIntraPicture)) {
        // Counted from the first picture of the group in presentation order.
        m_nBase = 0;
        m_nLast = 0;
        m_bFirstField = false;
    } else if (!m_bStarted) {
        m_nBase = m_nLast = (LONG)reference;
    }
    // The reference nearest to the previous one: a group longer than the
    // modulo counts on.
    LONG step = ((LONG)reference - m_nLast) % kReferenceModulo;
    if (step < 0)
        step += kReferenceModulo;
    if (step >= kReferenceModulo / 2)
        step -= kReferenceModulo;
    unwrapped = m_nLast + step;
    m_nLast = unwrapped;
    m_bStarted = true;

    LONGLONG offset = (LONGLONG)(unwrapped - m_nBase) * frameDuration;
    LONGLONG duration = frameDuration;
    if (structure == kTopField || structure == kBottomField) {
        // Both fields of a frame carry its reference; the second is shown
        // half a frame after the first.
        duration = frameDuration / 2;
        if (m_bFirstField && m_nFieldReference == unwrapped) {
            offset += duration;
            m_bFirstField = false;
        } else {
            m_bFirstField = true;
            m_nFieldReference = unwrapped;
        }
    } else {
        m_bFirstField = false;
    }
    SetFrameOrderKnown(out, restart, offset, duration);
    return FRAME_ORDER_KNOWN;
}
