// Reading JSON from outside: our reader against the floor, Qt's own
// QJsonDocument::fromJson, on messages shaped like the bridge's (a web-UI
// call, a legacy game message, boss settings, a long item list, a page's
// object of 100,000 keys, and the last two again with a key repeated, which
// Qt's reader misreads), and what the heap keeps after reading a message
// with a repeated key. Limits, as medians of 9 interleaved runs pinned to one
// core: the item list within 1.15 times the floor, the object of 100,000 keys
// within 1.5 times.
#include "../tests/support/heapuse.h"
#include "core/outsidejson.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

QByteArray webCall()
{
    return R"({"ns":"ui","key":"lastServer","value":{"id":17,"name":"Máy chủ 17","at":1734200000000}})";
}

QByteArray legacyMessage()
{
    return R"({"event":"printLog","data":{"owner":"BossModule",)"
           R"("param":"da nhan 3 vat pham tu boss the gioi, tiep tuc vong sau","level":1}})";
}

QByteArray bossSettings()
{
    QByteArray s = "{\"account\":\"nguoichoi01\",\"configs\":[";
    for (int i = 0; i < 20; ++i)
        s += (i ? "," : "") + QByteArray("{\"boss\":") + QByteArray::number(1000 + i) +
             ",\"enabled\":true,\"skills\":[1,2,3,4],\"note\":\"danh boss so " + QByteArray::number(i) +
             "\",\"ratio\":0." + QByteArray::number(i + 10) + "}";
    return s + "]}";
}

QByteArray itemList()
{
    QByteArray s = "{\"event\":\"sendSaleItemsList\",\"data\":{\"items\":[";
    for (int i = 0; i < 10000; ++i)
        s += (i ? "," : "") + QByteArray("{\"id\":") + QByteArray::number(i) + ",\"name\":\"Vat pham " +
             QByteArray::number(i) + "\",\"price\":" + QByteArray::number(i * 13) + ",\"count\":3}";
    return s + "]}}";
}

// A page's hostile object: many keys, in reverse order.
QByteArray manyKeys()
{
    QByteArray s = "{";
    for (int i = 100000; i > 0; --i)
        s += (i < 100000 ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return s + "}";
}

// The message with its first key given once more at its start.
QByteArray repeatingFirstKey(const QByteArray& text)
{
    return "{" + text.mid(1, text.indexOf(':')) + "0," + text.mid(1);
}

QByteArray message(int which)
{
    switch (which) {
    case 0:
        return webCall();
    case 1:
        return legacyMessage();
    case 2:
        return bossSettings();
    case 4:
        return manyKeys();
    case 5:
        return repeatingFirstKey(itemList());
    case 6:
        return repeatingFirstKey(manyKeys());
    default:
        return itemList();
    }
}

const char* const kNames[] = {"web call",
                              "legacy message",
                              "boss settings",
                              "item list",
                              "100,000 keys",
                              "item list, a key repeated",
                              "100,000 keys, a key repeated"};

void BM_QtFromJson_Floor(benchmark::State& state)
{
    const QByteArray text = message(int(state.range(0)));
    for (auto _ : state) {
        QJsonDocument doc = QJsonDocument::fromJson(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_QtFromJson_Floor)->DenseRange(0, 6);

void BM_OutsideJsonRead(benchmark::State& state)
{
    const QByteArray text = message(int(state.range(0)));
    for (auto _ : state) {
        QJsonDocument doc = kelm::outsidejson::read(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_OutsideJsonRead)->DenseRange(0, 6);

// A page's message whose first value of a repeated key is an object of 1 MiB:
// heap kept per message read (0: Qt's reader, 1: ours).
void BM_RepeatedKeyHeapKept(benchmark::State& state)
{
    const QByteArray text = "{\"a\":{\"b\":\"" + QByteArray(1 << 20, 'x') + "\"},\"a\":1}";
    const qint64 before = kelmtest::heapInUse();
    for (auto _ : state) {
        QJsonDocument doc =
            state.range(0) == 0 ? QJsonDocument::fromJson(text) : kelm::outsidejson::read(text);
        benchmark::DoNotOptimize(doc);
    }
    state.counters["heapKeptPerMessage"] =
        double(kelmtest::heapInUse() - before) / double(std::max<qint64>(1, state.iterations()));
    state.SetLabel(state.range(0) == 0 ? "QJsonDocument::fromJson" : "outsidejson::read");
}
BENCHMARK(BM_RepeatedKeyHeapKept)->Arg(0)->Arg(1)->Iterations(64);

} // namespace

BENCHMARK_MAIN();
