// Speed of the start-code scan: MB/s of FindStartCode walking every start
// code of a buffer, beside a byte-at-a-time memchr walk (the scan it
// replaced) and a plain byte loop, on MPEG-2 video-like data (a start code
// every ~1 KB, random bytes between) and on data dense with zero bytes.
//
//   cmake/wine-run.sh build/benchmarks/startcode_benchmark.exe [MB]
#include "StartCodes.h"

#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

// The first prefix's code byte by memchr for its zero bytes.
const BYTE* MemchrScan(const BYTE* p, LONG n)
{
    const BYTE* end = p + n;
    while (end - p >= 4) {
        p = static_cast<const BYTE*>(memchr(p, 0, (size_t)(end - p)));
        if (!p || end - p < 4)
            return nullptr;
        if (p[1] == 0 && p[2] == 1)
            return p + 3;
        ++p;
    }
    return nullptr;
}

const BYTE* LoopScan(const BYTE* p, LONG n)
{
    for (LONG i = 0; i + 3 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return p + i + 3;
    return nullptr;
}

typedef const BYTE* (*Scan)(const BYTE*, LONG);

// MB/s of walking every code of data with scan, and the codes found.
double Rate(Scan scan, const Bytes& data, int rounds, long* codes)
{
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    long found = 0;
    for (int r = 0; r < rounds; ++r) {
        const BYTE* p = data.data();
        const BYTE* end = p + data.size();
        while (const BYTE* c = scan(p, (LONG)(end - p))) {
            ++found;
            p = c;
        }
    }
    QueryPerformanceCounter(&b);
    *codes = found / rounds;
    const double seconds = (double)(b.QuadPart - a.QuadPart) / (double)f.QuadPart;
    return (double)data.size() * rounds / 1048576.0 / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 64;
    std::mt19937 rng(5);
    Bytes video(mb << 20), zeros(mb << 20);
    for (size_t i = 0; i < video.size(); ++i)
        video[i] = (BYTE)rng();
    for (size_t i = 0; i + 4 < video.size(); i += 700 + rng() % 700) {
        video[i] = 0;
        video[i + 1] = 0;
        video[i + 2] = 1;
        video[i + 3] = (BYTE)(rng() % 0xB0 + 1);
    }
    for (BYTE& b : zeros)
        b = rng() % 4 == 0 ? 0 : (BYTE)rng();
    const struct
    {
        const char* name;
        const Bytes* data;
    } inputs[] = {{"video-like", &video}, {"zero-dense", &zeros}};
    const struct
    {
        const char* name;
        Scan scan;
    } scans[] = {{"FindStartCode (SSE2)", [](const BYTE* p, LONG n) { return FindStartCode(p, n); }},
                 {"memchr walk", MemchrScan},
                 {"byte loop", LoopScan}};
    printf("%-12s %-22s %10s %10s\n", "data", "scan", "MB/s", "codes");
    for (const auto& in : inputs) {
        for (const auto& s : scans) {
            long codes = 0;
            const double rate = Rate(s.scan, *in.data, 4, &codes);
            printf("%-12s %-22s %10.0f %10ld\n", in.name, s.name, rate, codes);
        }
    }
    return 0;
}
