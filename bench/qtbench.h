#pragma once

#include <QApplication>
#include <benchmark/benchmark.h>

#include <functional>

namespace kelmbench {

// The main of a benchmark that needs widgets or web views: offscreen unless
// the caller picked a platform, with the application up before `setup` runs.
inline int runWithQt(int argc, char** argv, const std::function<void()>& setup = {})
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (setup)
        setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

} // namespace kelmbench
