#pragma once
#include <windows.h>
#include <strmif.h>

// The demultiplexer's reader: the asynchronous-reader interface (of which only
// the synchronous part is served) plus flushing and moving the current
// position of the underlying source.
struct IStreamReader : public IAsyncReader
{
    // Flushes the underlying byte stream.
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
    // origin 0: from the beginning, 1: from the current position; flags are
    // the byte stream's seek flags. newPosition may be null.
    virtual HRESULT STDMETHODCALLTYPE Seek(DWORD origin, LONGLONG offset, DWORD flags, LONGLONG* newPosition) = 0;
    // The same move without flags.
    virtual HRESULT STDMETHODCALLTYPE SetPointer(LONGLONG offset, DWORD origin, LONGLONG* newPosition) = 0;
};
