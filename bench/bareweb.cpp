// The least a QtWebKit program does before its first window: the yardstick
// for the program's own start-up.
#include <QApplication>
#include <QWebView>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWebView view;
    view.resize(1024, 768);
    view.show();
    return app.exec();
}
