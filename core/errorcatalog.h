#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <functional>

namespace kelm {

enum class ErrorCategory { Network, Server, Zing, Game, File, Update, Clone, App };

// One code the user may see: an area letter and four digits ("S1004"). A 2 as
// the first digit marks a code raised by the web-UI pages.
struct ErrorInfo
{
    QString code;
    ErrorCategory category;
    QString actionKey; // translation key of a ready-made message, or empty
    bool adminContact;
};

// The fixed table of error codes. A failing part reports its code (logged and
// handed to the reporter) and shows the user message, which names the
// category and the code so that the user can quote it to support.
class ErrorCatalog
{
public:
    using Reporter = std::function<void(const QString& code)>;

    static const QVector<ErrorInfo>& entries();
    static const QHash<QString, const ErrorInfo*>& index();
    static const ErrorInfo* find(const QString& code);
    static QString categoryName(ErrorCategory category);
    static QString categoryLabel(ErrorCategory category);

    // Any thread; an empty function removes the reporter.
    static void setReporter(Reporter reporter);
    static void report(const QString& code, const QString& detail = QString());

    // GUI thread: these use the translator.
    static QString userMessage(const QString& code);
    static QString reportAndDescribe(const QString& code, const QString& detail);
};

} // namespace kelm
