#pragma once

// Shared by the bridge tests: a page that keeps what its script writes to the
// console, uncaught errors too.
#include <QStringList>
#include <QWebFrame>
#include <QWebPage>

namespace kelmtest {

class ConsolePage : public QWebPage
{
public:
    using QWebPage::QWebPage;
    QStringList console;

    // For a page's head: keeps in `errors` what reaches window.onerror.
    static constexpr const char* kOnErrorRecorder =
        "<script>window.errors = [];"
        "window.onerror = function (m) { errors.push(String(m)); };</script>";
    // What reached window.onerror of the main frame's page, one per line.
    QString onErrors() const { return mainFrame()->evaluateJavaScript("errors.join('\\n')").toString(); }

protected:
    void javaScriptConsoleMessage(const QString& message, int, const QString&) override
    {
        console << message;
    }
};

} // namespace kelmtest
