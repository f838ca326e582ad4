#pragma once
// What the MPEG-1/2 video parser tests share.
#include "CBaseParse.h"
#include "Mpeg2Bytes.h"
#include "VideoFormats.h"
#include <dvdmedia.h>

// Parse over a copy of the bytes; the delivered range goes to *out.
inline int ParseBytes(CBaseParse* parser, const mpeg2bytes::Bytes& bytes, mpeg2bytes::Bytes* out = nullptr,
                      BYTE** data = nullptr)
{
    static mpeg2bytes::Bytes keep;
    keep = bytes;
    BYTE* p = keep.empty() ? nullptr : keep.data();
    LONG n = (LONG)keep.size();
    LONG sub = -1;
    int r = parser->Parse(&p, &n, &sub);
    if (out) {
        out->clear();
        if (r == 0 && p && n > 0)
            out->assign(p, p + n);
    }
    if (data)
        *data = p;
    return r;
}

inline const MPEG2VIDEOINFO* Mpeg2Info(const MediaType& mt)
{
    return mt.cbFormat >= MPEG2VIDEOINFO_MIN_SIZE ? (const MPEG2VIDEOINFO*)mt.pbFormat : nullptr;
}
