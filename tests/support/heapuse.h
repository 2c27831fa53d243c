#pragma once

#include <QByteArray>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

namespace kelmtest {

// Bytes the heap holds for live blocks, over every thread's arena: what
// the process keeps, free of the pages the allocator keeps for later.
inline qint64 heapInUse()
{
    malloc_trim(0); // free space at the top of an arena counts as in use otherwise
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f)
        return -1;
    malloc_info(0, f);
    std::fclose(f);
    const QByteArray info(text, int(size));
    std::free(text);
    // The totals over all arenas come last.
    const auto last = [&info](const char* type, const char* kind) {
        const QRegularExpression re(QStringLiteral("<%1 type=\"%2\"[^>]* size=\"(\\d+)\"")
                                        .arg(QLatin1String(type), QLatin1String(kind)));
        qint64 value = 0;
        for (auto it = re.globalMatch(QString::fromLatin1(info)); it.hasNext();)
            value = it.next().captured(1).toLongLong();
        return value;
    };
    return last("system", "current") - last("total", "fast") - last("total", "rest") + last("total", "mmap");
}

} // namespace kelmtest
