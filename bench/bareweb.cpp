// The least a QtWebKit program does before its first window: the yardstick
// for the program's own start-up. Given a URL, it shows that page, as the
// program shows its home page.
#include <QApplication>
#include <QUrl>
#include <QWebView>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWebView view;
    view.resize(1024, 768);
    view.show();
    if (argc > 1)
        view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
