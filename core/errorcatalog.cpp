/*
 * Holds the fixed table of error codes, looks codes up, turns them into translated messages and
 * passes reports to one reporter function. entries() and index() are built once as function
 * statics, and the hash points into the vector. report logs a code and hands it to the reporter.
 * userMessage reports, then formats, and reportAndDescribe reports with a detail, then formats.
 * Thread-local flags stop that path from reporting one code twice or reporting from inside a
 * report.
 */
#include "core/errorcatalog.h"

#include "core/i18n.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

namespace kelm {

namespace {

// The reporter is copied out under this lock and called without it, so setReporter on another
// thread cannot change it during a call.
QMutex g_reporterLock;
ErrorCatalog::Reporter g_reporter;

// Per thread: a report is running, and the code reportAndDescribe is describing.
thread_local bool t_inReport = false;
// Holds the code that reportAndDescribe is describing, so that userMessage's own report of the
// same code is skipped.
thread_local QString t_describing;

QVector<ErrorInfo> buildEntries()
{
    using C = ErrorCategory;
    // By default an entry has no action key and no admin contact.
    const auto e = [](const char* code, C category, const char* actionKey = "", bool admin = false) {
        return ErrorInfo{QString::fromLatin1(code), category, QString::fromLatin1(actionKey), admin};
    };
    // Codes must be unique: QHash::insert in index() replaces, so with a duplicate only the later
    // entry is found.
    return {
        e("N1001", C::Network),
        e("N1002", C::Network),
        e("S1001", C::Server),
        e("S1002", C::Server),
        e("S1003", C::Server),
        e("S1005", C::Server),
        e("S1004", C::Server),
        e("Z1001", C::Zing),
        e("Z1002", C::Zing),
        e("Z1003", C::Zing, "err.action.zingRelogin"),
        e("G1001", C::Game),
        e("G1002", C::Game),
        e("G1003", C::Game),
        e("G1004", C::Game),
        e("G1005", C::Game),
        e("G1006", C::Game, "err.action.vngBusy"),
        e("G1010", C::Game),
        e("G1011", C::Game),
        e("G1012", C::Game),
        e("G1013", C::Game),
        e("G1014", C::Game),
        e("G1015", C::Game),
        e("U1001", C::Update),
        e("U1002", C::Update),
        e("U1003", C::Update),
        e("U1004", C::Update),
        e("C1001", C::Clone),
        e("C1002", C::Clone, "err.action.cloneRelogin"),
        e("C1003", C::Clone),
        e("C1004", C::Clone),
        e("C1006", C::Clone, "err.action.cloneClosed"),
        e("C1005", C::Clone),
        e("A1001", C::App),
        e("A1002", C::App),
        e("A1003", C::App),
        e("A1004", C::App, "", true),
        e("N2001", C::Network),
        e("N2002", C::Network),
        e("N2003", C::Network),
        e("S2003", C::Server),
        e("F2001", C::File),
        e("F2002", C::File),
        e("F2003", C::File),
        e("C2001", C::Clone),
        e("A2001", C::App),
        e("A2002", C::App),
    };
}

} // namespace

const QVector<ErrorInfo>& ErrorCatalog::entries()
{
    static const QVector<ErrorInfo> list = buildEntries();
    return list;
}

const QHash<QString, const ErrorInfo*>& ErrorCatalog::index()
{
    // The pointers stay valid because the static vector is never modified after it is built.
    static const QHash<QString, const ErrorInfo*> byCode = [] {
        QHash<QString, const ErrorInfo*> h;
        for (const ErrorInfo& info : entries())
            h.insert(info.code, &info);
        return h;
    }();
    return byCode;
}

const ErrorInfo* ErrorCatalog::find(const QString& code)
{
    return index().value(code, nullptr);
}

QString ErrorCatalog::categoryName(ErrorCategory category)
{
    switch (category) {
    case ErrorCategory::Network:
        return QStringLiteral("network");
    case ErrorCategory::Server:
        return QStringLiteral("server");
    case ErrorCategory::Zing:
        return QStringLiteral("zing");
    case ErrorCategory::Game:
        return QStringLiteral("game");
    case ErrorCategory::File:
        return QStringLiteral("file");
    case ErrorCategory::Update:
        return QStringLiteral("update");
    case ErrorCategory::Clone:
        return QStringLiteral("clone");
    // App, and any value outside the enum, falls through to "app".
    case ErrorCategory::App:
        break;
    }
    return QStringLiteral("app");
}

QString ErrorCatalog::categoryLabel(ErrorCategory category)
{
    // For example, Network looks up the key "err.cat.network".
    return i18n::tr(QStringLiteral("err.cat.") + categoryName(category));
}

void ErrorCatalog::setReporter(Reporter reporter)
{
    QMutexLocker l(&g_reporterLock);
    g_reporter = std::move(reporter);
}

void ErrorCatalog::report(const QString& code, const QString& detail)
{
    if (code == t_describing)
        return;
    // A report made while reporting (by the reporter or the log path) is dropped.
    if (t_inReport)
        return;
    t_inReport = true;
    try {
        // The log line reads "[#S1004]", with the detail after it when there is one.
        if (detail.isEmpty())
            qWarning("[#%s]", code.toLocal8Bit().constData());
        else
            qWarning("[#%s] %s", code.toLocal8Bit().constData(), detail.toLocal8Bit().constData());
        Reporter reporter;
        {
            QMutexLocker l(&g_reporterLock);
            reporter = g_reporter;
        }
        if (reporter)
            reporter(code);
    } catch (...) {
        // Reporting never fails its caller.
    }
    // This line sits after the catch, so a throwing reporter does not leave reporting switched off
    // for this thread.
    t_inReport = false;
}

QString ErrorCatalog::userMessage(const QString& code)
{
    report(code);
    const ErrorInfo* info = find(code);
    // An unknown code still gets a message, carrying the app category label and the code.
    if (!info) {
        qWarning("[errcode] ma loi '%s' KHONG co trong ErrorCatalog -> khong tra cuu duoc",
                 code.toLocal8Bit().constData());
        return i18n::tr(QStringLiteral("err.withCode")).arg(i18n::tr(QStringLiteral("err.cat.app")), code);
    }
    // A ready-made action message replaces the generic text and does not show the code.
    if (!info->actionKey.isEmpty())
        return i18n::tr(info->actionKey);
    const QString key =
        info->adminContact ? QStringLiteral("err.withCodeAdmin") : QStringLiteral("err.withCode");
    // One pass: a "%" in the label is not filled again.
    return i18n::tr(key).arg(categoryLabel(info->category), code);
}

QString ErrorCatalog::reportAndDescribe(const QString& code, const QString& detail)
{
    // For example, reportAndDescribe("Z1003", d) logs with d and calls the reporter. userMessage's
    // report("Z1003") then returns at once because t_describing matches, and the result is
    // tr("err.action.zingRelogin"). Saving and restoring t_describing keeps nested calls intact.
    report(code, detail);
    const QString saved = t_describing;
    t_describing = code;
    const QString message = userMessage(code);
    t_describing = saved;
    return message;
}

} // namespace kelm
