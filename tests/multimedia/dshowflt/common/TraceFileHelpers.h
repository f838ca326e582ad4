#pragma once
#include "SharedTraceObject.h"
#include "ThreadTestHelpers.h"
#include "Trace.h"
#include "TraceFileProxy.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <string>

// Helpers of the shared trace file tests: temporary trace files, their bytes,
// the mapping name, the debugger output and the test modules.

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A path under the temporary folder that no earlier run left behind.
inline std::wstring TempTracePath(const wchar_t* tag)
{
    static LONG s_nCounter = 0;
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%lstrace-%lu-%ld-%ls.txt", dir, GetCurrentProcessId(), InterlockedIncrement(&s_nCounter),
             tag);
    DeleteFileW(path);
    return path;
}

// The whole file, or "<none>" when it cannot be opened (it does not exist).
inline std::string ReadTraceFile(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<none>";
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        text.append(buf, n);
    CloseHandle(h);
    return text;
}

inline void WriteTraceFile(const std::wstring& path, const std::string& text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    if (!text.empty())
        WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(h);
}

// Polls the file until it holds needle, within a bound; the file's content
// at the end.
inline std::string WaitForTraceText(const std::wstring& path, const std::string& needle)
{
    DWORD start = GetTickCount();
    std::string text = ReadTraceFile(path);
    while (text.find(needle) == std::string::npos && GetTickCount() - start < kBoundMs) {
        Sleep(20);
        text = ReadTraceFile(path);
    }
    return text;
}

// The name of the named mapping through which the modules of this process
// share the object of path, built independently of the code under test.
inline std::string TraceMappingName(const std::wstring& path)
{
    char name[3 * MAX_PATH];
    snprintf(name, sizeof name, "%08lX.%d.%ls", GetCurrentProcessId(), SHARED_TRACE_LAYOUT, path.c_str());
    for (char* p = name; *p; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    return name;
}

// The mapping's contents.
struct TraceMappingView
{
    void* pObject;
    LONG nSpin;
};

// Collects what OutputDebugStringA sends to the debugger: without a debugger
// it raises DBG_PRINTEXCEPTION_C, which a vectored handler sees first.
class DebugOutputCapture
{
public:
    DebugOutputCapture()
    {
        InitializeCriticalSection(&s_cs);
        s_text.clear();
        m_handler = AddVectoredExceptionHandler(1, Handler);
    }
    ~DebugOutputCapture()
    {
        RemoveVectoredExceptionHandler(m_handler);
        DeleteCriticalSection(&s_cs);
    }
    std::string Text()
    {
        EnterCriticalSection(&s_cs);
        std::string t = s_text;
        LeaveCriticalSection(&s_cs);
        return t;
    }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* e)
    {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && r->ExceptionInformation[1]) {
            EnterCriticalSection(&s_cs);
            s_text += (const char*)r->ExceptionInformation[1];
            LeaveCriticalSection(&s_cs);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    PVOID m_handler;
    static CRITICAL_SECTION s_cs;
    static std::string s_text;
};

inline CRITICAL_SECTION DebugOutputCapture::s_cs;
inline std::string DebugOutputCapture::s_text;

// One of the test modules (trace_module_a.dll, trace_module_b.dll), built
// from the foundation sources and loaded from this program's directory.
class TraceModule
{
public:
    explicit TraceModule(const wchar_t* name) : m_hModule(nullptr)
    {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/')
            --n;
        path[n] = 0;
        std::wstring full = std::wstring(path) + name;
        m_hModule = LoadLibraryW(full.c_str());
        m_pfnSetTrace = (void (*)(const WCHAR*, DWORD))Proc("ModuleSetTrace");
        m_pfnTracePath = (const WCHAR* (*)())Proc("ModuleTracePath");
        m_pfnTrace = (void (*)(const char*))Proc("ModuleTrace");
        m_pfnFlush = (void (*)())Proc("ModuleFlush");
        m_pfnSharedObject = (void* (*)())Proc("ModuleSharedObject");
    }
    ~TraceModule() { Unload(); }

    bool Loaded() const
    {
        return m_hModule && m_pfnSetTrace && m_pfnTracePath && m_pfnTrace && m_pfnFlush && m_pfnSharedObject;
    }
    // Module unload: its trace-file proxy gives its reference back.
    void Unload()
    {
        if (m_hModule)
            FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }

    void SetTrace(const std::wstring& path, DWORD flags) { m_pfnSetTrace(path.c_str(), flags); }
    std::wstring TracePath() { return m_pfnTracePath(); }
    void Trace(const char* text) { m_pfnTrace(text); }
    void Flush() { m_pfnFlush(); }
    SharedTraceObject* SharedObject() { return static_cast<SharedTraceObject*>(m_pfnSharedObject()); }

private:
    TraceModule(const TraceModule&) = delete;
    TraceModule& operator=(const TraceModule&) = delete;

    void* Proc(const char* name)
    {
        return m_hModule ? reinterpret_cast<void*>(GetProcAddress(m_hModule, name)) : nullptr;
    }

    HMODULE m_hModule;
    void (*m_pfnSetTrace)(const WCHAR*, DWORD);
    const WCHAR* (*m_pfnTracePath)();
    void (*m_pfnTrace)(const char*);
    void (*m_pfnFlush)();
    void* (*m_pfnSharedObject)();
};
