#pragma once

#include <QString>

namespace kelmtest {

// While it lives, one file reads as on a failing disk: the first pass over it
// reads well, and from the second pass on (a read at its start begins a pass)
// every read past its first byte fails with EIO. The process's read() is
// replaced for that (readfault.cpp); other files read as usual.
class ReadFault
{
public:
    explicit ReadFault(const QString& path);
    ~ReadFault();
    ReadFault(const ReadFault&) = delete;
    ReadFault& operator=(const ReadFault&) = delete;

    bool armed() const;
    // Reads failed so far.
    int failures() const;
};

} // namespace kelmtest
