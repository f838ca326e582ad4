/*
 * Keeps a locked, singly linked list of records for live heap blocks, handles, sockets and global
 * memory, and checks releases against it. An allocating wrapper gets its memory first and then
 * appends a record through AllocMemDumpItem; a releasing wrapper asks RemoveForRelease to drop the
 * record and carries out the real release only when that agrees. The list, its count and the
 * running index are shared by all threads under one critical section, while the enable count is
 * read and changed atomically outside it. DumpMemLeaks walks whatever records remain. winsock2.h
 * comes first because windows.h may otherwise pull in the older winsock.h, whose declarations
 * clash with it.
 */
#include <winsock2.h>

#include "MemDump.h"
#include "CBaseBuffer.h"
#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Initialised statically, so it is already valid when a static constructor elsewhere calls in
// before this unit's own constructors have run.
INIT_ONCE s_initOnce = INIT_ONCE_STATIC_INIT;
CRITICAL_SECTION s_lock;
MemDumpItem* s_pHead = nullptr;
MemDumpItem* s_pTail = nullptr;
int s_nItems = 0;
DWORD s_nAllocIndex = 0;
LONG s_nEnable = 1;

BOOL CALLBACK CreateLock(INIT_ONCE*, void*, void**)
{
    InitializeCriticalSection(&s_lock);
    // TRUE marks the one-time initialisation as done; FALSE would leave it open and a later call
    // would initialise the critical section again.
    return TRUE;
}

// Holds the list's lock for the length of a scope. A critical section may be entered again by the
// thread that owns it, so nested use on one thread does not deadlock.
class ListLock
{
public:
    ListLock()
    {
        InitMemDump();
        EnterCriticalSection(&s_lock);
    }
    ~ListLock() { LeaveCriticalSection(&s_lock); }
    // A copy would leave the critical section a second time on destruction, without a matching
    // enter.
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// The module initialiser creates the lock; being created once-only, it is
// just as safe when another unit's static constructor allocates first.
struct Initialiser
{
    Initialiser() { InitMemDump(); }
} s_initialiser;

bool Tracking()
{
    // Exchanging 0 for 0 never changes the value, so this serves as an atomic read of the count.
    return InterlockedCompareExchange(&s_nEnable, 0, 0) >= 1;
}

const char* FileText(const char* file)
{
    // Passing null to a %s conversion is undefined, so a missing file name becomes an empty text.
    return file ? file : "";
}

void CopyFileName(char* out, const char* file)
{
    // The name is copied into the record, which therefore does not depend on how long the caller's
    // string lives.
    snprintf(out, MAX_PATH, "%s", FileText(file));
}

// Under the lock: the first record of address, and the record before it
// (null for the head).
MemDumpItem* Find(UINT_PTR address, MemDumpItem** ppPrevious)
{
    MemDumpItem* previous = nullptr;
    // previous trails p by one record: with A -> B -> C, a hit on C reports B, and a hit on A
    // reports null.
    for (MemDumpItem* p = s_pHead; p; previous = p, p = p->pNext) {
        if (p->address == address) {
            if (ppPrevious)
                *ppPrevious = previous;
            return p;
        }
    }
    return nullptr;
}

enum class Removal
{
    Removed,    // the record was unlinked and freed
    WrongKind,  // a record of another kind: kept
    Missing,    // no record
};

// Looks up, checks and unlinks in one hold of the lock, so two threads releasing the same address
// cannot both get Removed for a single record.
Removal RemoveRecord(DWORD kind, UINT_PTR address)
{
    ListLock lock;
    MemDumpItem* previous = nullptr;
    MemDumpItem* item = Find(address, &previous);
    if (!item)
        return Removal::Missing;
    if (item->kind != kind)
        return Removal::WrongKind;
    (previous ? previous->pNext : s_pHead) = item->pNext;
    // Removing the last record moves the tail back to its predecessor. For a list of one, that
    // predecessor is null, so head and tail both end up null, which the append relies on.
    if (s_pTail == item)
        s_pTail = previous;
    --s_nItems;
    free(item);
    return Removal::Removed;
}

void ReportFailedFree(Removal why, DWORD kind, UINT_PTR address, int line, const char* file)
{
    void* memory = reinterpret_cast<void*>(address);
    if (why == Removal::Missing)
        MemDumpPrintf("\n%s(%d): Trying to free un-allocated memory(%p)", FileText(file), line, memory);
    else if (kind == MEMDUMP_HEAP)
        MemDumpPrintf("\n%s(%d): Wrong type of free (FAR) on memory (GLOBAL).\nMemory: %p", FileText(file), line,
                      memory);
    else
        MemDumpPrintf("\n%s(%d): Wrong type of free (GLOBAL) on memory (FAR).\nMemory: %p", FileText(file), line,
                      memory);
}

// Whether a wrapper may release address as kind: a matching record is
// removed; a record of another kind refuses the release; no record refuses it
// while tracking, and allows it otherwise. Refusals are reported.
bool RemoveForRelease(DWORD kind, UINT_PTR address, int line, const char* file)
{
    // The enable count decides only what a missing record means. Records are looked up and removed
    // even while tracking is off, so a block recorded earlier and freed then does not linger as a
    // leak.
    bool tracking = Tracking();
    Removal why = RemoveRecord(kind, address);
    if (why == Removal::Removed || (why == Removal::Missing && !tracking))
        return true;
    // RemoveRecord has already let go of the lock here, so the report is written without holding
    // up other threads.
    ReportFailedFree(why, kind, address, line, file);
    return false;
}

// Records a fresh heap block while tracking; frees it and answers null when
// the record cannot be made.
void* RecordBlock(void* block, size_t size, int line, const char* file)
{
    // A block made while tracking is off stays unrecorded. If tracking is on by the time it
    // reaches DebugFree, it counts as un-allocated and is not freed.
    if (!block || !Tracking())
        return block;
    if (!AllocMemDumpItem(MEMDUMP_HEAP, reinterpret_cast<UINT_PTR>(block), (DWORD)size, line, file)) {
        // Handing out the block without its record would make a later DebugFree refuse it while
        // tracking, so the allocation fails as a whole.
        free(block);
        return nullptr;
    }
    return block;
}

void VPrintTo(char* text, const char* fmt, va_list args)
{
    text[0] = 0;
    // A negative result means a formatting error and gives an empty text. A result of
    // MEMDUMP_TEXT_SIZE or more only means that the text was cut, and the cut text is kept.
    if (fmt && vsnprintf(text, MEMDUMP_TEXT_SIZE, fmt, args) < 0)
        text[0] = 0;
}

void LocalTimeText(char* out, int size)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

}  // namespace

void InitMemDump()
{
    InitOnceExecuteOnce(&s_initOnce, CreateLock, nullptr, nullptr);
}

void EnableMemDump(BOOL on)
{
    // The calls nest: from the starting count of 1, two calls with FALSE give -1, and it takes two
    // with TRUE to reach 1 and track again.
    if (on)
        InterlockedIncrement(&s_nEnable);
    else
        InterlockedDecrement(&s_nEnable);
}

BOOL AllocMemDumpItem(DWORD kind, UINT_PTR address, DWORD size, int line, const char* file)
{
    // Plain malloc on purpose: DebugMalloc would record this record in turn and recurse without
    // end. The enable count is not consulted here; the wrappers check it before calling.
    MemDumpItem* item = static_cast<MemDumpItem*>(malloc(sizeof(MemDumpItem)));
    if (!item)
        return FALSE;
    item->address = address;
    item->size = size;
    item->line = (DWORD)line;
    CopyFileName(item->file, file);
    item->kind = kind;
    item->pNext = nullptr;

    ListLock lock;
    // Taken under the lock together with the append, so new records join the list in the order of
    // their indexes.
    item->allocIndex = s_nAllocIndex++;
    if (s_pTail)
        s_pTail->pNext = item;
    else
        s_pHead = item;
    s_pTail = item;
    ++s_nItems;
    return TRUE;
}

BOOL FreeMemDumpItem(DWORD kind, UINT_PTR address, int line, const char* file)
{
    // Only the bookkeeping changes; the object itself is not released. Unlike the releasing
    // wrappers, this reports a missing record even while tracking is off.
    Removal why = RemoveRecord(kind, address);
    if (why == Removal::Removed)
        return TRUE;
    ReportFailedFree(why, kind, address, line, file);
    return FALSE;
}

HRESULT DumpMemLeaks(const char* path)
{
    // Held for the whole listing, so no other thread can free a record while the loops stand on
    // it.
    ListLock lock;
    // Checked before the file is opened, so an existing file at path is not truncated when there
    // is nothing to list.
    if (!s_pHead)
        return S_FALSE;
    char now[64];
    LocalTimeText(now, sizeof now);

    if (path) {
        FILE* f = fopen(path, "wt");
        if (!f)
            return FailureFromLastError();
        fprintf(f, "Created at %s", now);
        fprintf(f, "\nIndex    Memory   Size     Line Index    File");
        fprintf(f, "\n-------- -------- -------- ---- ----- -------------------------------");
        unsigned n = 0;
        for (MemDumpItem* p = s_pHead; p; p = p->pNext)
            fprintf(f, "\n%08u %p %08u %04u %05u %s", ++n, reinterpret_cast<void*>(p->address), (unsigned)p->size,
                    (unsigned)p->line, (unsigned)p->allocIndex, p->file);
        // The error flag must be read before fclose, which ends the stream. fclose can fail by
        // itself when it flushes the last buffered text, so both results count.
        bool failed = ferror(f) != 0;
        if (fclose(f) != 0 || failed)
            return E_FAIL;
        return S_OK;
    }

    MemDumpPrintf("Created at %s", now);
    MemDumpPrintf("\n=========== Begin Memory leaks =====================================");
    MemDumpPrintf("\nFile(Line) LeakIndex    Address   Size     AllocIndex    ");
    unsigned n = 0;
    for (MemDumpItem* p = s_pHead; p; p = p->pNext)
        MemDumpPrintf("\n%s(%d) : %04u %p %08u %d", p->file, (int)p->line, ++n, reinterpret_cast<void*>(p->address),
                      (unsigned)p->size, (int)p->allocIndex);
    MemDumpPrintf("\n=========== End Memory leaks =======================================");
    return S_OK;
}

void MemDumpPrintf(const char* fmt, ...)
{
    // A buffer per call: reports from several threads never garble each other.
    char text[MEMDUMP_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    VPrintTo(text, fmt, args);
    va_end(args);
    TraceDebugOutput(text);
}

void MemDumpFatal(const char* fmt, ...)
{
    // Despite the name, the function returns to its caller and does not end the process. Its three
    // texts go out separately, so output of other threads may fall between them.
    char text[MEMDUMP_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    VPrintTo(text, fmt, args);
    va_end(args);
    TraceDebugOutput("\n......");
    TraceDebugOutput("VESK Memory Dump Fatal Error");
    TraceDebugOutput(text);
}

void* DebugMalloc(size_t size, int line, const char* file)
{
    return RecordBlock(malloc(size), size, line, file);
}

void* DebugCalloc(size_t n, size_t size, int line, const char* file)
{
    // calloc fails when n x size overflows, so the product is exact here.
    return RecordBlock(calloc(n, size), n * size, line, file);
}

void* DebugRealloc(void* block, size_t size, int line, const char* file)
{
    if (!block)
        return DebugMalloc(size, line, file);
    // Handled here because what realloc does with size 0 depends on the implementation. The null
    // answer is the same whether DebugFree released the block or refused it.
    if (size == 0) {
        DebugFree(block, line, file);
        return nullptr;
    }
    bool tracking = Tracking();
    bool wrongKind = false;
    {
        // Held across realloc, so that no other thread records the old
        // address between the reallocation and the record's update.
        ListLock lock;
        MemDumpItem* item = Find(reinterpret_cast<UINT_PTR>(block), nullptr);
        // A recorded heap block is resized even while tracking is off, which keeps its record
        // current. An unrecorded one is resized only while tracking is off, and stays unrecorded.
        if ((item && item->kind == MEMDUMP_HEAP) || (!item && !tracking)) {
            void* moved = realloc(block, size);
            if (moved && item) {
                item->address = reinterpret_cast<UINT_PTR>(moved);
                item->size = (DWORD)size;
                item->line = (DWORD)line;
                CopyFileName(item->file, file);
                // The record keeps its place in the list, so indexes need not ascend there: with
                // records 0, 1, 2, reallocating the first gives 3, 1, 2.
                item->allocIndex = s_nAllocIndex++;
            }
            return moved;
        }
        // Noted while the lock is held, since item may be freed by another thread once it is
        // released; the report below uses only this flag.
        wrongKind = item != nullptr;
    }
    if (wrongKind)
        MemDumpPrintf("\n%s(%d): Wrong type of realloc (FAR) on memory (GLOBAL).\nMemory: %p", FileText(file), line,
                      block);
    else
        MemDumpPrintf("\n%s(%d): Trying to realloc un-allocated memory.\nMemory: %p, Size:%u", FileText(file), line,
                      block, (unsigned)size);
    return nullptr;
}

char* DebugStrdup(const char* text, int line, const char* file)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text, n + 1);
    // The recorded size leaves out the terminator: "abc" takes 4 bytes and is recorded with 3.
    return static_cast<char*>(RecordBlock(copy, n, line, file));
}

wchar_t* DebugWcsdup(const wchar_t* text, int line, const char* file)
{
    if (!text)
        return nullptr;
    size_t n = wcslen(text);
    wchar_t* copy = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
    if (!copy)
        return nullptr;
    memcpy(copy, text, (n + 1) * sizeof(wchar_t));
    return static_cast<wchar_t*>(RecordBlock(copy, n * sizeof(wchar_t), line, file));
}

BOOL DebugFree(void* block, int line, const char* file)
{
    if (!block)
        return TRUE;
    if (!RemoveForRelease(MEMDUMP_HEAP, reinterpret_cast<UINT_PTR>(block), line, file))
        return FALSE;
    // The record goes first: once freed, the address may be handed to another thread, and its new
    // record would then stand beside the old one.
    free(block);
    return TRUE;
}

HANDLE TrackHandle(HANDLE handle, int line, const char* file)
{
    if (handle && handle != INVALID_HANDLE_VALUE && Tracking())
        AllocMemDumpItem(MEMDUMP_HANDLE, reinterpret_cast<UINT_PTR>(handle), 0, line, file);
    return handle;
}

BOOL UntrackHandle(HANDLE handle, int line, const char* file)
{
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    return RemoveForRelease(MEMDUMP_HANDLE, reinterpret_cast<UINT_PTR>(handle), line, file);
}

BOOL DebugCloseHandle(HANDLE handle, int line, const char* file)
{
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    if (!RemoveForRelease(MEMDUMP_HANDLE, reinterpret_cast<UINT_PTR>(handle), line, file))
        return FALSE;
    return CloseHandle(handle);
}

int DebugCloseSocket(UINT_PTR socket, int line, const char* file)
{
    if (socket == INVALID_SOCKET)
        return 0;
    // Sockets share the kind MEMDUMP_HANDLE with kernel handles, so one recorded through
    // TrackHandle is found here. On a refusal closesocket has not run, so WSAGetLastError does not
    // explain this SOCKET_ERROR.
    if (!RemoveForRelease(MEMDUMP_HANDLE, socket, line, file))
        return SOCKET_ERROR;
    return closesocket(socket);
}

HGLOBAL DebugGlobalAlloc(UINT flags, SIZE_T size, int line, const char* file)
{
    HGLOBAL memory = GlobalAlloc(flags, size);
    if (memory && Tracking() && !AllocMemDumpItem(MEMDUMP_GLOBAL, reinterpret_cast<UINT_PTR>(memory), 0, line, file))
        MemDumpPrintf("\nWarning! AllocMemDumpItem failed!");
    return memory;
}

HGLOBAL DebugGlobalFree(HGLOBAL memory, int line, const char* file)
{
    if (!memory)
        return nullptr;
    // A refusal answers the handle itself, just as GlobalFree does when it fails, so callers need
    // a single check.
    if (!RemoveForRelease(MEMDUMP_GLOBAL, reinterpret_cast<UINT_PTR>(memory), line, file))
        return memory;
    return GlobalFree(memory);
}

BOOL MemDumpFindItem(UINT_PTR address, MemDumpItem* copy)
{
    ListLock lock;
    MemDumpItem* item = Find(address, nullptr);
    if (!item)
        return FALSE;
    if (copy) {
        *copy = *item;
        // The next record may be freed as soon as the lock is released, so the copy must not carry
        // a pointer to it.
        copy->pNext = nullptr;
    }
    return TRUE;
}

int MemDumpItemCount()
{
    ListLock lock;
    return s_nItems;
}

DWORD MemDumpNextIndex()
{
    ListLock lock;
    return s_nAllocIndex;
}
