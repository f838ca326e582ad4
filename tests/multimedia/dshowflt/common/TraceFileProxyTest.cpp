#include "SharedTraceObject.h"
#include "ThreadTestHelpers.h"
#include "Trace.h"
#include "TraceFileHelpers.h"
#include "TraceFileProxy.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>

namespace {

const DWORD kFileTracing = TRACE_FLAG_ON | TRACE_FLAG_FILE;
const wchar_t kModuleA[] = L"trace_module_a.dll";
const wchar_t kModuleB[] = L"trace_module_b.dll";
const wchar_t kExitChildVariable[] = L"TRACE_EXIT_CHILD_PATH";

// A named mapping created before any module of this process looks for it,
// as another program could.
class SquattedMapping
{
public:
    SquattedMapping(const std::wstring& path, void* pointer, LONG spin)
    {
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TraceMappingView),
                                        TraceMappingName(path).c_str());
        m_pView = m_hMapping ? (TraceMappingView*)MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
        if (m_pView) {
            m_pView->pObject = pointer;
            m_pView->nSpin = spin;
        }
    }
    ~SquattedMapping()
    {
        if (m_pView)
            UnmapViewOfFile(m_pView);
        if (m_hMapping)
            CloseHandle(m_hMapping);
    }
    bool Ok() const { return m_pView != nullptr; }
    TraceMappingView* View() const { return m_pView; }

private:
    HANDLE m_hMapping;
    TraceMappingView* m_pView;
};

bool MappingExists(const std::wstring& path)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, TraceMappingName(path).c_str());
    if (h)
        CloseHandle(h);
    return h != nullptr;
}

// The mapping holds something that is not this process's object: the proxy
// refuses it, leaves it alone, and the file is never written.
TEST(TraceFileProxy, SquattedMappingWithABogusPointerIsRefused)
{
    HANDLE heap = GetProcessHeap();
    void* small = HeapAlloc(heap, HEAP_ZERO_MEMORY, 16);
    void* rightSize = HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(SharedTraceObject));
    SharedTraceObject* otherLayout = SharedTraceObject::Create(SHARED_TRACE_LAYOUT + 1);
    static char notOnTheHeap[256];
    const struct
    {
        const char* name;
        void* pointer;
    } cases[] = {
        {"unmapped address", (void*)0x12345678},   {"inside a heap block", (char*)small + 8},
        {"heap block of another size", small},     {"right size, no signature", rightSize},
        {"object of another layout", otherLayout}, {"static data", notOnTheHeap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring path = TempTracePath(L"squat");
        SquattedMapping squat(path, c.pointer, 0);
        ASSERT_TRUE(squat.Ok());
        TraceFileProxy proxy;
        EXPECT_EQ(nullptr, proxy.GetSharedObject(path.c_str(), SHARED_TRACE_LAYOUT));
        EXPECT_EQ(nullptr, proxy.GetSharedObject(path.c_str(), SHARED_TRACE_LAYOUT));
        EXPECT_EQ(c.pointer, squat.View()->pObject);
        EXPECT_EQ(0, squat.View()->nSpin);
        EXPECT_EQ("<none>", ReadTraceFile(path));
    }
    HeapFree(heap, 0, small);
    HeapFree(heap, 0, rightSize);
    otherLayout->AddRef();
    EXPECT_EQ(0, otherLayout->Release());
}

// A spin word that another program leaves held makes the lookup give up
// instead of hanging.
TEST(TraceFileProxy, SquattedSpinWordDoesNotHang)
{
    std::wstring path = TempTracePath(L"spin");
    SquattedMapping squat(path, nullptr, 5);
    ASSERT_TRUE(squat.Ok());
    TraceFileProxy proxy;
    SharedTraceObject* found = (SharedTraceObject*)1;
    TestThread t([&] { found = proxy.GetSharedObject(path.c_str(), SHARED_TRACE_LAYOUT); });
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(nullptr, squat.View()->pObject);
    EXPECT_EQ(5, squat.View()->nSpin);
}

// A module whose mapping is squatted goes on tracing to the debugger only.
TEST(TraceFileProxy, ModuleWithASquattedMappingTracesToTheDebuggerOnly)
{
    std::wstring path = TempTracePath(L"squatmod");
    SquattedMapping squat(path, (void*)0x12345678, 0);
    ASSERT_TRUE(squat.Ok());
    DebugOutputCapture debugger;
    TraceModule a(kModuleA);
    ASSERT_TRUE(a.Loaded());
    a.SetTrace(path, kFileTracing | TRACE_FLAG_DEBUGGER);
    a.Trace("\nfirst");
    a.Trace("\nsecond");
    a.Flush();
    EXPECT_EQ(nullptr, a.SharedObject());
    a.Unload();
    EXPECT_EQ("\r\nfirst\r\nsecond", debugger.Text());
    EXPECT_EQ("<none>", ReadTraceFile(path));
    EXPECT_EQ((void*)0x12345678, squat.View()->pObject);
}

// Two modules built from the same sources share one object and one file; each
// unload writes what is staged; the timer passes to the module that stays; the
// last unload removes the object and a new load creates a fresh one.
TEST(TraceFileProxy, TwoModulesTraceIntoOneFile)
{
    std::wstring path = TempTracePath(L"modules");
    TraceModule a(kModuleA);
    TraceModule b(kModuleB);
    ASSERT_TRUE(a.Loaded());
    ASSERT_TRUE(b.Loaded());
    a.SetTrace(path, kFileTracing);
    b.SetTrace(path, kFileTracing);
    SharedTraceObject* shared = a.SharedObject();
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(shared, b.SharedObject());
    EXPECT_EQ(2, shared->RefCount());

    // B writes the text that A's code staged.
    a.Trace("\nA one");
    b.Trace("\nB one");
    b.Flush();
    std::string expected = kByteOrderMark + "\r\nA one\r\nB one";
    EXPECT_EQ(expected, ReadTraceFile(path));

    a.Trace("\nA before unload");
    a.Unload();
    expected += "\r\nA before unload";
    EXPECT_EQ(expected, ReadTraceFile(path));
    EXPECT_EQ(1, shared->RefCount());
    EXPECT_FALSE(shared->HasTimer());

    // A's timer went with A; B's next line starts B's own.
    b.Trace("\nB after A left");
    expected += "\r\nB after A left";
    EXPECT_EQ(expected, WaitForTraceText(path, "B after A left"));
    EXPECT_TRUE(shared->HasTimer());

    b.Trace("\nB before unload");
    b.Unload();
    expected += "\r\nB before unload";
    EXPECT_EQ(expected, ReadTraceFile(path));
    EXPECT_FALSE(MappingExists(path));

    TraceModule again(kModuleA);
    ASSERT_TRUE(again.Loaded());
    again.SetTrace(path, kFileTracing);
    SharedTraceObject* fresh = again.SharedObject();
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(1, fresh->RefCount());
    EXPECT_FALSE(fresh->HasTimer());
    again.Trace("\nA again");
    again.Flush();
    expected += "\r\nA again";
    EXPECT_EQ(expected, ReadTraceFile(path));
    again.Unload();
    EXPECT_FALSE(MappingExists(path));
    DeleteFileW(path.c_str());
}

// The timer of one module writes what another module's code staged, also
// after that module was unloaded and loaded again.
TEST(TraceFileProxy, TimerWritesTextStagedByAnotherModule)
{
    std::wstring path = TempTracePath(L"timerowner");
    TraceModule a(kModuleA);
    ASSERT_TRUE(a.Loaded());
    a.SetTrace(path, kFileTracing);
    a.Trace("\nA starts the timer");
    {
        TraceModule b(kModuleB);
        ASSERT_TRUE(b.Loaded());
        b.SetTrace(path, kFileTracing);
        b.Trace("\nB first load");
    }
    TraceModule b(kModuleB);
    ASSERT_TRUE(b.Loaded());
    b.SetTrace(path, kFileTracing);
    b.Trace("\nB second load");
    EXPECT_EQ(kByteOrderMark + "\r\nA starts the timer\r\nB first load\r\nB second load",
              WaitForTraceText(path, "B second load"));
    b.Unload();
    a.Unload();
    DeleteFileW(path.c_str());
}

// A path that names a directory becomes a file of the same name inside it,
// for every module that traces to it; after that, a write that finds the file
// held by another write still waits for it.
TEST(TraceFileProxy, DirectoryPathBecomesAFileInsideIt)
{
    std::wstring dir = TempTracePath(L"dir");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    std::wstring file = dir + L"\\" + dir.substr(dir.find_last_of(L'\\') + 1);
    {
        TraceModule a(kModuleA);
        TraceModule b(kModuleB);
        ASSERT_TRUE(a.Loaded());
        ASSERT_TRUE(b.Loaded());
        a.SetTrace(dir, kFileTracing);
        b.SetTrace(dir, kFileTracing);
        a.Trace("\nA in dir");
        a.Flush();
        EXPECT_EQ(kByteOrderMark + "\r\nA in dir", ReadTraceFile(file));
        EXPECT_EQ(file, a.TracePath());
        b.Trace("\nB in dir");
        b.Flush();
        EXPECT_EQ(file, b.TracePath());
        EXPECT_EQ(kByteOrderMark + "\r\nA in dir\r\nB in dir", ReadTraceFile(file));
        a.Unload();

        HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, holder);
        b.Trace("\nB while held");
        TestThread flusher([&] { b.Flush(); });
        EXPECT_FALSE(flusher.Join(200)) << "the write gave up at once";
        CloseHandle(holder);
        EXPECT_TRUE(flusher.Join());
        EXPECT_EQ(kByteOrderMark + "\r\nA in dir\r\nB in dir\r\nB while held", ReadTraceFile(file));
    }
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

// Run by the process-exit tests in a process of their own: "\nstaged at
// exit" is traced from a module into the file the parent names, then the
// process ends with something of the trace file held by a thread that the
// exit cuts off. The module's shared object; null when not run by the parent.
// Ends the process with a code of its own when the module does not trace.
SharedTraceObject* TraceInExitChild(TraceModule& a, wchar_t* path)
{
    if (!GetEnvironmentVariableW(kExitChildVariable, path, MAX_PATH))
        return nullptr;
    if (!a.Loaded())
        ExitProcess(2);
    a.SetTrace(path, kFileTracing);
    a.Trace("\nstaged at exit");
    SharedTraceObject* shared = a.SharedObject();
    if (!shared)
        ExitProcess(3);
    return shared;
}

// The flush timer's callback waits for the object's lock, which this thread
// holds, when the process ends.
TEST(TraceFileProxyExit, DISABLED_ChildHoldingTheLock)
{
    wchar_t path[MAX_PATH];
    TraceModule a(kModuleA);
    SharedTraceObject* shared = TraceInExitChild(a, path);
    if (!shared)
        GTEST_SKIP();
    shared->GetLock().Lock();
    DWORD start = GetTickCount();
    while (shared->TimerBusy() == 0) {
        if (GetTickCount() - start > kBoundMs)
            ExitProcess(4);
        Sleep(10);
    }
    ExitProcess(0);
}

// The mapping's spin word is held by another thread (one that was inside a
// lookup) when the process ends.
TEST(TraceFileProxyExit, DISABLED_ChildHoldingTheSpinWord)
{
    wchar_t path[MAX_PATH];
    TraceModule a(kModuleA);
    if (!TraceInExitChild(a, path))
        GTEST_SKIP();
    TestEvent held;
    std::thread holder([&] {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, TraceMappingName(path).c_str());
        TraceMappingView* view =
            mapping ? (TraceMappingView*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
        if (!view || view->pObject == nullptr || InterlockedIncrement(&view->nSpin) != 1)
            ExitProcess(5);
        held.Set();
        Sleep(INFINITE);
    });
    holder.detach();
    if (!held.Wait())
        ExitProcess(4);
    ExitProcess(0);
}

// Runs the child test; the trace file it left.
void RunExitChild(const char* child, const std::wstring& path)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=TraceFileProxyExit." +
                           std::wstring(child, child + strlen(child));
    ASSERT_TRUE(SetEnvironmentVariableW(kExitChildVariable, path.c_str()));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(exe, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(kExitChildVariable, nullptr);
    CloseHandle(nul);
    ASSERT_TRUE(started);
    DWORD waited = WaitForSingleObject(pi.hProcess, kBoundMs);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "the exiting process hung";
    EXPECT_EQ(0u, code);
}

// At process exit the module's clean-up runs under the loader lock with the
// other threads gone: it neither waits for the cut-off timer callback or the
// spin word a cut-off thread held, nor loses the staged text.
TEST(TraceFileProxy, ProcessExitWritesTheStagedText)
{
    for (const char* child : {"DISABLED_ChildHoldingTheLock", "DISABLED_ChildHoldingTheSpinWord"}) {
        SCOPED_TRACE(child);
        std::wstring path = TempTracePath(L"exit");
        RunExitChild(child, path);
        EXPECT_EQ(kByteOrderMark + "\r\nstaged at exit", ReadTraceFile(path));
        DeleteFileW(path.c_str());
    }
}

}  // namespace
