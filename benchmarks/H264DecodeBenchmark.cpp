// Decoding speed of the H.264 decoder: each file named on the command line
// is decoded whole, NAL unit by NAL unit, every output frame copied out, a
// few times; the best run is printed in frames per second. The script
// scripts/bench-h264.sh prints ffmpeg's single-threaded figures beside.
//
//   cmake/wine-run.sh build/benchmarks/h264_benchmark.exe FILE [RUNS [MODE]]
// MODE "nodeblock" leaves the deblocking filter out, "parse" decodes without
// reconstruction: the shares of the filter and of the samples.
#include "DecoderClient.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "Stopwatch.h"
#include "UnfilteredLayer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const char* path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path, "rb");
    if (!f)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

enum Mode
{
    MODE_FULL,
    MODE_NO_DEBLOCK,
    MODE_PARSE,
};

struct Output
{
    std::vector<uint8_t> planes;
    int32_t width = 0, height = 0;
    int frames = 0;
};

void Drain(H264_DECODER* d, Output* out)
{
    for (;;) {
        H264_OUTPUT_DESC desc = {};
        size_t luma = (size_t)out->width * out->height;
        out->planes.resize(luma * 3 / 2 + 16);
        desc.luma = out->planes.data();
        desc.cb = desc.luma + luma;
        desc.cr = desc.cb + luma / 4;
        desc.width = out->width;
        desc.height = out->height;
        int32_t r = Q264_GetOutputFrame(d, &desc);
        if (r == Q264_OUTPUT_MISMATCH) {
            out->width = desc.pictureWidth;
            out->height = desc.pictureHeight;
            continue;
        }
        if (r <= 0)
            return;
        ++out->frames;
    }
}

// Frames decoded, or -1 when the decoder could not start.
int DecodeOnce(const std::vector<std::vector<uint8_t>>& units, Mode mode, int* failures)
{
    H264_DECODER* d = Q264_CreateDecoderObject();
    if (!d || Q264_StartDecoder(d) != Q264_OK)
        return -1;
    UnfilteredLayer unfiltered(d->macroblockLayer);
    if (mode == MODE_NO_DEBLOCK)
        d->macroblockLayer = &unfiltered;
    Q264_SetOptions(d, mode == MODE_PARSE ? 1 : 0, 0);
    Output out;
    std::vector<uint8_t> copy;
    for (const std::vector<uint8_t>& u : units) {
        copy = u;
        NALU nalu = {};
        nalu.buffer = copy.data();
        nalu.length = (int32_t)copy.size();
        nalu.capacity = nalu.length;
        StripNaluEmulationBytes(&nalu);
        nalu.nal_unit_type = nalu.buffer[0] & 0x1F;
        nalu.nal_ref_idc = (nalu.buffer[0] >> 5) & 3;
        int32_t r;
        if (nalu.nal_unit_type == 1 || nalu.nal_unit_type == 5) {
            int32_t codingType = 0, newPicture = 0;
            r = Q264_ReadSliceHeader(d, &nalu, &codingType, &newPicture);
            if (r == Q264_OK)
                r = Q264_ProcessNaluSlice(d);
        } else {
            r = Q264_ProcessNalu(d, &nalu);
        }
        if (r != Q264_OK)
            ++*failures;
        Drain(d, &out);
    }
    Q264_EndDecoder(d);
    Drain(d, &out);
    Q264_StopDecoder(d);
    Q264_FreeDecoderObject(d);
    return out.frames;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: h264_benchmark FILE [RUNS]\n");
        return 2;
    }
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    Mode mode = MODE_FULL;
    if (argc > 3)
        mode = strcmp(argv[3], "nodeblock") == 0 ? MODE_NO_DEBLOCK : strcmp(argv[3], "parse") == 0 ? MODE_PARSE : mode;
    std::vector<uint8_t> stream = ReadFile(argv[1]);
    if (stream.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::vector<uint8_t>> units = DecoderClient::SplitNalUnits(stream);
    double best = 0;
    int frames = 0, failures = 0;
    for (int run = 0; run < runs; ++run) {
        Stopwatch watch;
        failures = 0;
        frames = DecodeOnce(units, mode, &failures);
        double ms = watch.ElapsedMs();
        if (run == 0 || ms < best)
            best = ms;
    }
    printf("%s%s: %d frames, %d failed units, best of %d runs %.1f ms, %.1f fps\n", argv[1], argc > 3 ? argv[3] : "",
           frames, failures, runs, best, best > 0 ? frames * 1000.0 / best : 0.0);
    return 0;
}
