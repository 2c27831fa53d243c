#pragma once

#include <QString>
#include <QtGlobal>

namespace kelm {

// The updater's plain-text log, "updater.log" beside the program: one line per
// Qt message with time, level and mode, capped in size. The main program
// collects it at its next start.
class UpdateLog
{
public:
    static void install(const QString& modeText);
    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static QString filePath();
    static void shutdown();
    // Size at which writing stops; the default is the one the main program expects.
    static void setCapBytes(qint64 bytes);
};

// The text with any password taken out of the URLs it holds.
QString withoutUrlPasswords(const QString& text);

} // namespace kelm
