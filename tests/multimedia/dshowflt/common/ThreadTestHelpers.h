#pragma once
#include <windows.h>
#include <functional>

// Upper bound for every wait in the threading tests: long enough never to be
// reached by a working build, short enough that a hang fails the test.
constexpr DWORD kBoundMs = 30000;

// A function run on a thread of its own, so that a test can wait for it with a
// bound instead of hanging when the code under test blocks.
class TestThread
{
public:
    explicit TestThread(std::function<void()> fn) : m_pFn(new std::function<void()>(std::move(fn)))
    {
        m_hThread = CreateThread(nullptr, 0, Entry, m_pFn, 0, nullptr);
    }
    // A thread that does not finish keeps its function (leaked on purpose):
    // the test has failed and the process ends soon.
    ~TestThread()
    {
        if (!m_hThread) {
            delete m_pFn;
        } else if (Join()) {
            CloseHandle(m_hThread);
            delete m_pFn;
        }
    }
    bool Started() const { return m_hThread != nullptr; }
    bool Join(DWORD timeoutMs = kBoundMs) { return WaitForSingleObject(m_hThread, timeoutMs) == WAIT_OBJECT_0; }

private:
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    static DWORD WINAPI Entry(LPVOID pv)
    {
        (*static_cast<std::function<void()>*>(pv))();
        return 0;
    }
    std::function<void()>* m_pFn;
    HANDLE m_hThread;
};

// A manual-reset event for handshakes between test threads.
class TestEvent
{
public:
    TestEvent() : m_h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TestEvent() { CloseHandle(m_h); }
    void Set() { SetEvent(m_h); }
    bool Wait(DWORD timeoutMs = kBoundMs) { return WaitForSingleObject(m_h, timeoutMs) == WAIT_OBJECT_0; }
    bool IsSet() { return Wait(0); }
    HANDLE Handle() const { return m_h; }

private:
    HANDLE m_h;
};
