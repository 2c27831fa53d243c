// Loaded into a program through QT_QPA_GENERIC_PLUGINS, so the program itself
// needs nothing for it: prints "shown" on stdout as the first window is
// exposed and ends the process on the spot.
#include <QCoreApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QWindow>

#include <unistd.h>

namespace {

class FirstShow : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && watched->isWindowType() &&
            static_cast<QWindow*>(watched)->isExposed()) {
            const char line[] = "shown\n";
            (void)::write(STDOUT_FILENO, line, sizeof line - 1);
            ::_exit(0);
        }
        return false;
    }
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
