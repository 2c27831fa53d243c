// Loaded into a program through QT_QPA_GENERIC_PLUGINS, so the program itself
// needs nothing for it. By default it prints "shown" on stdout as the first
// window is exposed and ends the process on the spot. With
// KELM_FIRSTSHOW_TIMELINE set it leaves the process running and prints
// "<event> <epoch µs>" lines instead: "main" (when also preloaded, from a
// static constructor: the loader is done), "shown" (first window exposed) and
// "paint" (first paint of a widget).
#include <QCoreApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

void printEvent(const char* name)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", name,
                                static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
    if (n > 0)
        (void)::write(STDOUT_FILENO, line, size_t(n));
}

bool timeline()
{
    static const bool on = std::getenv("KELM_FIRSTSHOW_TIMELINE") != nullptr;
    return on;
}

struct MainMark
{
    MainMark()
    {
        if (timeline())
            printEvent("main");
    }
} mainMark;

class FirstShow : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_shown && event->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed()) {
            if (!timeline()) {
                const char line[] = "shown\n";
                (void)::write(STDOUT_FILENO, line, sizeof line - 1);
                ::_exit(0);
            }
            m_shown = true;
            printEvent("shown");
        } else if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType()) {
            m_painted = true;
            printEvent("paint");
        }
        if (m_shown && m_painted)
            QCoreApplication::instance()->removeEventFilter(this);
        return false;
    }

private:
    bool m_shown = false;
    bool m_painted = false;
};

} // namespace

class FirstShowPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "firstshow.json")
public:
    QObject* create(const QString& key, const QString&) override
    {
        if (key.compare(QLatin1String("kelmfirstshow"), Qt::CaseInsensitive) != 0)
            return nullptr;
        auto* filter = new FirstShow;
        QCoreApplication::instance()->installEventFilter(filter);
        return filter;
    }
};

#include "firstshow.moc"
