#pragma once

// Puts tarnax beside the program, and the fake control in tarnax's folder
// where the library looks for it, then loads tarnax. For tests run from a
// private program folder.

#include "core/tarnax.h"
#include "win32/fakeflash.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace kelmtest {

inline bool installTarnaxWithFakeControl()
{
    const QString dir = QCoreApplication::applicationDirPath();
    return QFile::link(KELM_BIN_DIR "/libtarnax.so", dir + "/libtarnax.so") && QDir(dir).mkpath("tarnax") &&
           !kelm::fakeflash::install((dir + "/tarnax").toStdString(), "Flash.ocx",
                                     kelm::fakeflash::controlImageSpec())
                .empty() &&
           kelm::tarnaxLoaded();
}

} // namespace kelmtest
