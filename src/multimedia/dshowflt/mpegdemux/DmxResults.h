#pragma once
#include <windows.h>

// Results of the demultiplexer's receive road beside HRESULTs: what the
// receive loop, the pins' data entry points and the readers answer.
enum DmxReceiveResult
{
    DMX_CONTINUE = 0,        // go on receiving
    DMX_STOP = 3,            // stop receiving
    DMX_STOP_AFTER_EOS = 4,  // stop, end of stream has been sent on every pin
};

// Read results that mean the input has no more bytes to give: its end, a
// failed read at the end, or a stop of the receive road.
inline bool IsEndOfInput(HRESULT hr)
{
    return hr == S_FALSE || hr == E_FAIL || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || hr == DMX_STOP ||
           hr == DMX_STOP_AFTER_EOS;
}
