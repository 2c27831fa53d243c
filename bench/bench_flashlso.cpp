// Flash settings files: parsing and writing a 1 MiB settings file (a global
// file with a large "domains" object), in AMF0 and AMF3, against a plain
// memcpy and byte scan of the same bytes as the floor.
#include "game/flashlso.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace kelm::flashlso;

namespace {

// 1 << 20 is 1,048,576 bytes, the least size the generated settings file must reach.
constexpr int FileSize = 1 << 20;

// Builds the two fixed top-level settings, then keeps adding boolean entries to a "domains" object
// until the serialized file reaches FileSize. Host numbers are zero-padded to six digits, so each
// entry has the same length.
QList<AmfProperty> settingsWithDomains(quint32 version)
{
    QList<AmfProperty> domains;
    QList<AmfProperty> props;
    props.append({QStringLiteral("defaultklimit"), AmfValue::makeNumber(-2.0)});
    props.append({QStringLiteral("defaultalways"), AmfValue::makeBoolean(true)});
    // Grow the domains object until the file reaches 1 MiB.
    for (int i = 0;; ++i) {
        domains.append({QStringLiteral("host%1.vollo.zing.vn").arg(i, 6, 10, QLatin1Char('0')),
                        AmfValue::makeBoolean(true)});
        // Serializing is costly, so the size is checked only when i is 0, 1024, 2048 and so on.
        // The result can therefore pass 1 MiB by up to 1023 entries.
        if (i % 1024 == 0) {
            // Works on a copy so that a trial which is still too small adds nothing to props;
            // props takes the copy only on success.
            QList<AmfProperty> all = props;
            all.append({QStringLiteral("domains"), AmfValue::makeObject(domains)});
            if (serializeSol(QStringLiteral("settings"), all, version).size() >= FileSize) {
                props = all;
                break;
            }
        }
    }
    return props;
}

// The function-local statics are built once, on first use, outside any timed loop. Any version
// other than 3 selects the AMF0 file.
const QByteArray& file(quint32 version)
{
    static const QByteArray amf0 = serializeSol(QStringLiteral("settings"), settingsWithDomains(0), 0);
    static const QByteArray amf3 = serializeSol(QStringLiteral("settings"), settingsWithDomains(3), 3);
    return version == 3 ? amf3 : amf0;
}

// range(0) picks the encoding, 0 or 3. The outputs are declared inside the loop, so each parse
// starts from empty lists.
void BM_ParseSol(benchmark::State& state)
{
    const QByteArray& data = file(quint32(state.range(0)));
    for (auto _ : state) {
        QString name;
        QList<AmfProperty> props;
        quint32 version;
        if (!parseSol(data, &name, &props, &version))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(props);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.SetLabel("floor: BM_MemcpyScan, copying and reading each byte once");
}
BENCHMARK(BM_ParseSol)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// The file is parsed once before the loop, so only serializing is timed. Bytes processed counts
// the input file's size.
void BM_SerializeSol(benchmark::State& state)
{
    const quint32 amf = quint32(state.range(0));
    const QByteArray& data = file(amf);
    QString name;
    QList<AmfProperty> props;
    quint32 version;
    parseSol(data, &name, &props, &version);
    for (auto _ : state) {
        const QByteArray out = serializeSol(name, props, version);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.SetLabel("floor: BM_MemcpyScan, copying and reading each byte once");
}
BENCHMARK(BM_SerializeSol)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// The floor: copy the bytes once and look at each of them once.
void BM_MemcpyScan(benchmark::State& state)
{
    // The floor uses only the AMF0 file, for both encodings.
    const QByteArray& data = file(0);
    std::vector<char> buf(size_t(data.size()));
    for (auto _ : state) {
        std::memcpy(buf.data(), data.constData(), buf.size());
        int zeros = 0;
        // Counting zero bytes forces a read of every copied byte, and DoNotOptimize keeps that
        // count from being removed.
        for (char c : buf)
            zeros += c == 0;
        benchmark::DoNotOptimize(zeros);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.SetLabel("floor of BM_ParseSol and BM_SerializeSol");
}
BENCHMARK(BM_MemcpyScan)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main; this binary creates no Qt application object.
BENCHMARK_MAIN();
