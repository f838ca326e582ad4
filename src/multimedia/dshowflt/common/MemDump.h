#pragma once
#include <windows.h>
#include <cstddef>

// The memory-debug allocator: allocation, reallocation and free wrappers that
// record every live block (and, through separate calls, handles, sockets and
// global memory) with the source file and line that made it, report frees of
// blocks without a record and frees of the wrong kind, and list the records
// still alive as a leak report. Reports go to the debugger output
// (TraceDebugOutput, so the trace facility's line sink sees them too).
//
// Every wrapper takes the source line and file after its own arguments; the
// DEBUG_* macros below fill them in. Records are made only while tracking is
// active (enable count 1 or more; it starts at 1).
//
// A release that the records show to be wrong is reported and not carried
// out, so that the allocator never corrupts the heap it is watching: a block
// recorded as another kind is never released at all, and while tracking is
// active a block or handle without a record (a second free, a foreign block)
// is left alone. While tracking is inactive, unrecorded blocks are released
// silently, as by the plain functions.

// What a record tracks.
enum MemDumpKind : DWORD
{
    MEMDUMP_HANDLE = 0,  // a kernel handle or a socket
    MEMDUMP_HEAP = 1,    // a C-runtime heap block
    MEMDUMP_GLOBAL = 2,  // global memory
};

// One tracked object; the records form a singly linked list in the order
// they were made.
struct MemDumpItem
{
    UINT_PTR address;     // the block, handle or socket
    DWORD size;           // bytes requested (0 for handles and global memory)
    DWORD line;           // source line of the call
    char file[MAX_PATH];  // source file of the call, cut to MAX_PATH - 1
    DWORD kind;           // MemDumpKind
    DWORD allocIndex;     // running number, increased by every record and reallocation
    MemDumpItem* pNext;
};

// Size of the formatting buffers of the reports; longer texts are cut.
const int MEMDUMP_TEXT_SIZE = 4096;

// Creates the lock of the records; safe to call from any thread, any number
// of times (every other operation calls it too).
void InitMemDump();
// TRUE raises the enable count, FALSE lowers it.
void EnableMemDump(BOOL on);

// Makes a record with the next allocation index and appends it; FALSE when
// the record cannot be allocated.
BOOL AllocMemDumpItem(DWORD kind, UINT_PTR address, DWORD size, int line, const char* file);
// Removes the record of address and answers TRUE. A record of another kind
// is reported ("Wrong type of free ...") and kept, and no record is reported
// ("Trying to free un-allocated memory"); both answer FALSE.
BOOL FreeMemDumpItem(DWORD kind, UINT_PTR address, int line, const char* file);

// Lists the records: with a path, into that file (a table with a header);
// without one, to the debugger output. S_FALSE (and no file) when there are
// no records; the file's open failure otherwise.
HRESULT DumpMemLeaks(const char* path);

// Formats into a MEMDUMP_TEXT_SIZE buffer and sends the text to the debugger
// output; a null format sends an empty text.
void MemDumpPrintf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
// The same, preceded by "\n......" and "VESK Memory Dump Fatal Error".
void MemDumpFatal(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// --- C-runtime heap --------------------------------------------------------

// malloc; the block is recorded with its size. Null (and nothing allocated)
// when the record cannot be made.
void* DebugMalloc(size_t size, int line, const char* file);
// calloc; recorded with n x size bytes, as DebugMalloc.
void* DebugCalloc(size_t n, size_t size, int line, const char* file);
// A null block is DebugMalloc and a zero size DebugFree (answering null);
// otherwise realloc, the block's record taking the new address, size, line,
// file and the next allocation index. A block recorded as another kind, or
// (while tracking) without a record, is reported and left as it is: null.
// When realloc fails the old block and its record stay as they were.
void* DebugRealloc(void* block, size_t size, int line, const char* file);
// strdup and wcsdup, recorded with the string's length in bytes (without the
// terminator). Null for a null string.
char* DebugStrdup(const char* text, int line, const char* file);
wchar_t* DebugWcsdup(const wchar_t* text, int line, const char* file);
// Removes the block's record and frees it; TRUE when it was freed. A null
// block does nothing (TRUE).
BOOL DebugFree(void* block, int line, const char* file);

// --- Handles, sockets, global memory ---------------------------------------

// Records a handle (or a socket, cast to HANDLE) unless it is 0 or -1;
// answers the handle.
HANDLE TrackHandle(HANDLE handle, int line, const char* file);
// Removes the handle's record without closing it; -1 is ignored (FALSE).
BOOL UntrackHandle(HANDLE handle, int line, const char* file);
// Removes the record and closes the handle; -1 is ignored (FALSE).
BOOL DebugCloseHandle(HANDLE handle, int line, const char* file);
// Removes the record and closes the socket, answering closesocket's result
// (SOCKET_ERROR when the socket is not closed); -1 is ignored (0).
int DebugCloseSocket(UINT_PTR socket, int line, const char* file);
// GlobalAlloc; the handle is recorded (size 0). A failed record is reported
// ("Warning! AllocMemDumpItem failed!") and the memory is kept.
HGLOBAL DebugGlobalAlloc(UINT flags, SIZE_T size, int line, const char* file);
// Removes the record and frees the memory; answers GlobalFree's result (null
// on success, the handle when it was not freed).
HGLOBAL DebugGlobalFree(HGLOBAL memory, int line, const char* file);

#define DEBUG_MALLOC(size) DebugMalloc((size), __LINE__, __FILE__)
#define DEBUG_CALLOC(n, size) DebugCalloc((n), (size), __LINE__, __FILE__)
#define DEBUG_REALLOC(block, size) DebugRealloc((block), (size), __LINE__, __FILE__)
#define DEBUG_STRDUP(text) DebugStrdup((text), __LINE__, __FILE__)
#define DEBUG_WCSDUP(text) DebugWcsdup((text), __LINE__, __FILE__)
#define DEBUG_FREE(block) DebugFree((block), __LINE__, __FILE__)
#define DEBUG_TRACK_HANDLE(handle) TrackHandle((handle), __LINE__, __FILE__)
#define DEBUG_CLOSE_HANDLE(handle) DebugCloseHandle((handle), __LINE__, __FILE__)

// --- Access for tests ------------------------------------------------------

// Copies the first record of address into *copy (pNext cleared); FALSE when
// there is none.
BOOL MemDumpFindItem(UINT_PTR address, MemDumpItem* copy);
// Number of records.
int MemDumpItemCount();
// The allocation index the next record or reallocation gets.
DWORD MemDumpNextIndex();
