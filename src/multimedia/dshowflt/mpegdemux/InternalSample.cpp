/*
 * Keeps the record of one sample, whose bytes are either borrowed from the caller or held in a
 * heap block of its own. ownsData tells which: only an owned block is freed, and borrowed bytes
 * must outlive their use through the record. Copies take the descriptive fields first and then the
 * bytes through SetData.
 */
#include "InternalSample.h"
#include <string.h>

// ownsData must be FALSE before Init runs, because Init calls FreeData, which would otherwise
// delete an unset pointer.
InternalSample::InternalSample() : ownsData(FALSE), data(nullptr)
{
    Init();
}

InternalSample::~InternalSample()
{
    FreeData();
}

void InternalSample::Init()
{
    FreeData();
    flags = 0;
    pos = {INVALIDPTS, INVALIDPTS};
    size = 0;
    m_rtRelStartTime = 0;
    m_rtEndTime = 0;
    duration = 0;
    memset(&packet, 0, sizeof(packet));
}

void InternalSample::FreeData()
{
    if (ownsData)
        delete[] data;
    data = nullptr;
    ownsData = FALSE;
}

BOOL InternalSample::SetData(const BYTE* source, LONG length, BOOL owned)
{
    // The source may be our own block.
    BYTE* old = ownsData ? data : nullptr;
    data = nullptr;
    ownsData = FALSE;
    size = 0;
    if (!owned || length <= 0 || !source) {
        if (!owned) {
            data = const_cast<BYTE*>(source);
            size = length;
        }
        delete[] old;
        return TRUE;
    }
    BYTE* copy = new BYTE[length];
    if (!copy) {
        delete[] old;
        return FALSE;
    }
    // The old block is deleted only after this copy, so source may point into it, as when
    // CopyRange trims a sample in place.
    memcpy(copy, source, length);
    delete[] old;
    data = copy;
    size = length;
    ownsData = TRUE;
    return TRUE;
}

void InternalSample::CopyFields(const InternalSample& source)
{
    flags = source.flags;
    pos = source.pos;
    m_rtRelStartTime = source.m_rtRelStartTime;
    m_rtEndTime = source.m_rtEndTime;
    duration = source.duration;
    packet = source.packet;
    packet.pPayload = nullptr;
}

BOOL InternalSample::CopyFrom(const InternalSample& source, BOOL owned)
{
    if (&source == this)
        return TRUE;
    CopyFields(source);
    return SetData(source.data, source.size, owned);
}

BOOL InternalSample::CopyRange(const InternalSample& source, LONG offset, LONG length, BOOL owned)
{
    // Comparing with size - offset keeps offset + length from overflowing; size 100 and offset 60
    // allow at most 40.
    if (offset < 0 || length < 0 || offset > source.size || length > source.size - offset)
        return FALSE;
    if (&source != this)
        CopyFields(source);
    return SetData(source.data ? source.data + offset : nullptr, length, owned);
}
