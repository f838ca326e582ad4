// Cost of the open's measurements and of timestamp searches on synthetic
// program streams of 10 MB, 100 MB and 1 GB: reads and milliseconds of the
// open (first and last timestamp, duration) and of searches for timestamps
// and offsets. The files are written next to the program on first use.
//
//   cmake/wine-run.sh build/benchmarks/search_benchmark.exe [MB ...]
#include "SearchDmx.h"
#include "Stopwatch.h"

#include <mfapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace searchtest;

namespace {

// Timestamps count at 90 kHz, so the stream starts at 10 s rather than at zero.
const LONGLONG kStartPTS = 900000;
const LONGLONG kStep = 3600;  // one pack per 40 ms

// A byte stream over a file that counts the reads it serves.
class CountingFileStream : public IMFByteStream
{
public:
    // Takes over the handle: the destructor closes it. The object starts with one reference, which
    // belongs to the creator.
    explicit CountingFileStream(HANDLE file) : m_hFile(file) {}
    // Counts calls to Read, failed ones included, not bytes. Run takes differences of it around
    // each operation.
    int m_nReads = 0;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFByteStream) {
            *ppv = static_cast<IMFByteStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the object may be gone by the time it is returned.
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetCapabilities(DWORD* caps) override
    {
        *caps = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
        return S_OK;
    }
    STDMETHODIMP GetLength(QWORD* length) override
    {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(m_hFile, &size))
            return E_FAIL;
        *length = (QWORD)size.QuadPart;
        return S_OK;
    }
    STDMETHODIMP SetLength(QWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentPosition(QWORD* position) override
    {
        *position = m_position;
        return S_OK;
    }
    STDMETHODIMP SetCurrentPosition(QWORD position) override
    {
        m_position = position;
        return S_OK;
    }
    STDMETHODIMP IsEndOfStream(BOOL* end) override
    {
        // Stays 0 if the length cannot be read, which then reports the end of the stream.
        QWORD length = 0;
        GetLength(&length);
        *end = m_position >= length;
        return S_OK;
    }
    // Positions the file from m_position on each call, so the handle's own file pointer carries no
    // state between calls. At the end of the file it succeeds with *read = 0; a failure leaves
    // m_position unchanged.
    STDMETHODIMP Read(BYTE* buffer, ULONG length, ULONG* read) override
    {
        ++m_nReads;
        LARGE_INTEGER at;
        at.QuadPart = (LONGLONG)m_position;
        DWORD got = 0;
        if (!SetFilePointerEx(m_hFile, at, nullptr, FILE_BEGIN) || !ReadFile(m_hFile, buffer, length, &got, nullptr))
            return E_FAIL;
        m_position += got;
        *read = got;
        return S_OK;
    }
    // Only synchronous reading is offered; the asynchronous and writing calls all refuse.
    STDMETHODIMP BeginRead(BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP EndRead(IMFAsyncResult*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Write(const BYTE*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP BeginWrite(const BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP EndWrite(IMFAsyncResult*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD, QWORD* position) override
    {
        // A negative offset from the current position works through unsigned wrap-around: 1000
        // with -200 gives 800. Any other origin is taken as absolute.
        m_position = origin == msoCurrent ? m_position + offset : (QWORD)offset;
        if (position)
            *position = m_position;
        return S_OK;
    }
    STDMETHODIMP Flush() override { return S_OK; }
    STDMETHODIMP Close() override { return S_OK; }

private:
    // Private, so that the object can only be destroyed through Release, never on the stack or by
    // a delete elsewhere.
    virtual ~CountingFileStream() { CloseHandle(m_hFile); }
    LONG m_cRef = 1;
    HANDLE m_hFile;
    QWORD m_position = 0;
};

std::wstring ProgramDirectory()
{
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    size_t slash = s.find_last_of(L"\\/");
    // The result has no trailing separator. A path without any separator, or an empty one after a
    // failed call, gives the current directory.
    return slash == std::wstring::npos ? L"." : s.substr(0, slash);
}

// The synthetic stream of `packs` packs, written once.
bool MakeFile(const std::wstring& path, int packs)
{
    // Size is the only test for reuse. After a change to the pack contents that keeps their size,
    // old files must be deleted by hand.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        (((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow) == (ULONGLONG)packs * SYNTH_PACK_SIZE)
        return true;
    printf("  writing %d packs...\n", packs);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    Bytes chunk;
    bool ok = true;
    for (int i = 0; i < packs && ok; ++i) {
        // Every fourth pack carries an audio stream id, the others video, all on one rising clock:
        // pack 3 is audio with timestamp 900000 + 3 * 3600 = 910800.
        AppendSynthPack(chunk, i % 4 == 3 ? 0xC0 : 0xE0, kStartPTS + (LONGLONG)i * kStep);
        // Packs are gathered into writes of about 1 MB; the last pack flushes the remainder.
        if (chunk.size() >= (1 << 20) || i == packs - 1) {
            DWORD written = 0;
            ok = WriteFile(file, chunk.data(), (DWORD)chunk.size(), &written, nullptr) && written == chunk.size();
            chunk.clear();
        }
    }
    // A file cut short by a failed write stays on disk, but its size no longer matches, so the
    // next start writes it again.
    CloseHandle(file);
    return ok;
}

void Run(int megabytes)
{
    // Widened before multiplying, as 2048 MB would already overflow an int. A fraction of a pack
    // is dropped.
    const int packs = (int)((LONGLONG)megabytes * 1024 * 1024 / SYNTH_PACK_SIZE);
    const std::wstring path = ProgramDirectory() + L"\\bench_" + std::to_wstring(megabytes) + L"MB.mpg";
    printf("%d MB (%d packs):\n", megabytes, packs);
    if (!MakeFile(path, packs)) {
        printf("  cannot write the file\n");
        return;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        printf("  cannot open the file\n");
        return;
    }
    // This reference is kept until the end of the function, so m_nReads can be read throughout.
    CountingFileStream* stream = new CountingFileStream(file);
    MpegStreamReader* reader = MpegStreamReader::Create();
    reader->SetByteStream(stream);
    {
        // The inner scope destroys dmx before the reader and stream are released.
        SearchDmx dmx;
        Stopwatch watch;
        HRESULT hr = dmx.OpenReader(reader, FALSE);
        // Taken between the two steps of the open, to separate the header's reads from those of
        // CompleteConnect.
        const int headerReads = stream->m_nReads;
        if (SUCCEEDED(hr))
            hr = dmx.CompleteConnect();
        const LONGLONG openMs = watch.ElapsedMs();
        StreamPos base = dmx.StreamBasePos();
        // The expected duration spans first to last timestamp, one step fewer than there are
        // packs: 101 packs give 360000 ticks, or 4 s.
        printf("  open: %s, %d reads (%d of them the header read), %lld ms; duration %.3f s (expected %.3f s)\n",
               hr == S_OK ? "ok" : "FAILED", stream->m_nReads, headerReads, (long long)openMs,
               (double)dmx.m_rtDuration / 1e7, (double)PTSDiffToTime((LONGLONG)(packs - 1) * kStep) / 1e7);

        BYTE buffer[8192];
        LONGLONG total = 0, available = 0;
        reader->Length(&total, &available);
        for (double share : {0.1, 0.5, 0.9}) {
            // The target is a share of the timestamp span: with 101 packs, 0.5 lies 180000 ticks,
            // or 2 s, after the base.
            const LONGLONG target = base.pts + (LONGLONG)(share * (double)(packs - 1) * (double)kStep);
            // The search receives pointers to these bounds, so each target starts with a fresh
            // bracket over the whole file.
            StreamPos low = {base.pts, 0}, high = {base.pts + (LONGLONG)(packs - 1) * kStep, available}, out;
            const int before = stream->m_nReads;
            watch.Restart();
            hr = dmx.GetPrevOffsetBinarySearch(reader, buffer, sizeof(buffer), target, &low, &high, &out);
            printf("  search %2.0f%%: %d reads, %lld ms, %.3f s before the target\n", share * 100,
                   stream->m_nReads - before, (long long)watch.ElapsedMs(),
                   (double)PTSDiffToTime(target - out.pts) / 1e7);
        }
        const int before = stream->m_nReads;
        watch.Restart();
        LONGLONG t = 0, offset = 0;
        // The time found for a third of the file is converted back to an offset; printing both
        // shows how far the round trip drifts.
        dmx.ByteToTime(available / 3, &t, FALSE);
        dmx.TimeToByte(t, &offset);
        printf("  byte %lld -> %.3f s -> byte %lld: %d reads, %lld ms\n", (long long)(available / 3), (double)t / 1e7,
               (long long)offset, stream->m_nReads - before, (long long)watch.ElapsedMs());
        // Detaches the reader while it is still alive; it is released only after this scope.
        dmx.SetReader(nullptr);
    }
    reader->Release();
    stream->Release();
}

}  // namespace

int main(int argc, char** argv)
{
    MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            Run(atoi(argv[i]));
    } else {
        for (int megabytes : {10, 100, 1024})
            Run(megabytes);
    }
    MFShutdown();
    return 0;
}
