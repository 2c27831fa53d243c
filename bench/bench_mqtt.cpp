// Decoding a frame full of minimal MQTT packets (PINGRESP, two bytes each)
// against a plain memchr scan of the same bytes: the reader's cost per byte
// must stay a small multiple of touching the bytes at all.
#include "net/mqtt/mqttpacket.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

QByteArray minimalPackets(int bytes)
{
    QByteArray frame;
    frame.reserve(bytes);
    while (frame.size() < bytes)
        frame.append("\xd0\x00", 2);
    return frame;
}

void BM_ReaderMinimalPackets(benchmark::State& state)
{
    const QByteArray frame = minimalPackets(int(state.range(0)));
    for (auto _ : state) {
        kelm::mqtt::PacketReader reader;
        reader.append(frame);
        kelm::mqtt::Packet packet;
        int n = 0;
        while (reader.next(&packet) == kelm::mqtt::DecodeStatus::Complete)
            ++n;
        if (n != frame.size() / 2)
            state.SkipWithError("packets lost");
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * frame.size());
    state.SetLabel("floor: BM_MemchrSameBytes, a memchr scan of the same bytes");
}

void BM_MemchrSameBytes(benchmark::State& state)
{
    const QByteArray frame = minimalPackets(int(state.range(0)));
    for (auto _ : state) {
        int n = 0;
        const char* p = frame.constData();
        const char* end = p + frame.size();
        while ((p = static_cast<const char*>(std::memchr(p, '\xd0', size_t(end - p))))) {
            ++n;
            ++p;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * frame.size());
    state.SetLabel("floor of BM_ReaderMinimalPackets");
}

} // namespace

BENCHMARK(BM_ReaderMinimalPackets)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrSameBytes)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
