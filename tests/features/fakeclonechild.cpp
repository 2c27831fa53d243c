// Stands in for a clone child: behaves as its "--clone-user" value says.
//   ok       progress lines, then exit 0        exitN    exit with code N
//   split    one line written in two pieces      hang     never ends
//   crash    aborts after one line               garbage  noise, a 100 KB line, an empty object, then exit 0
//   slow     exit 0 after a moment                noisy    4 MB of error output, a line, exit 0
//   lineN    a progress line of N bytes, exit 0
//   endless  16 MB without a line feed, then a line feed, a progress line, exit 0
// It writes its arguments and its log session to <user>.args in KELM_FAKE_CHILD_DIR when set.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

void out(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void line(const QByteArray& user, const QByteArray& rest)
{
    out("ZVCLONE {\"username\":\"" + user + "\"," + rest + "}\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString userArg;
    for (const QString& a : app.arguments())
        if (a.startsWith(QLatin1String("--clone-user=")))
            userArg = a.mid(13);
    const QByteArray user = userArg.toUtf8();
    const QString dir = qEnvironmentVariable("KELM_FAKE_CHILD_DIR");
    if (!dir.isEmpty()) {
        QFile f(QDir(dir).filePath(userArg + QStringLiteral(".args")));
        if (f.open(QIODevice::WriteOnly))
            f.write((app.arguments().mid(1).join(QLatin1Char('\n')) + QStringLiteral("\nsession=") +
                     qEnvironmentVariable("KX_LOG_SESSION"))
                        .toUtf8());
    }
    line(user, "\"phase\":\"enter\"");
    if (user == "ok") {
        line(user, "\"phase\":\"loaded\",\"extra\":7,\"server\":\"forged\"");
        line(user, "\"phase\":\"result\",\"code\":0");
        return 0;
    }
    if (user.startsWith("exit"))
        return user.mid(4).toInt();
    if (user == "split") {
        out("ZVCLONE {\"phase\":\"loa");
        QThread::msleep(150);
        out("ded\"}\r\n");
        return 0;
    }
    if (user == "hang" || user.startsWith("hang")) {
        for (;;)
            QThread::sleep(1);
    }
    if (user == "crash")
        std::abort();
    if (user == "garbage") {
        out("hello\nZVCLONE not json\nZVCLONE []\nZVCLONE {}\n");
        out("ZVCLONE {\"phase\":\"loaded\",\"pad\":\"" + QByteArray(100 * 1024, 'x') + "\"}\n");
        out(QByteArray(200 * 1024, 'y'));
        out("\nZVCLONE {\"phase\":\"\"}\n");
        line(user, "\"phase\":\"retry\",\"failScore\":2");
        return 0;
    }
    if (user == "noisy") {
        const QByteArray chunk(64 * 1024, 'e');
        for (int i = 0; i < 64; ++i)
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
        line(user, "\"phase\":\"loaded\"");
        return 0;
    }
    if (user.startsWith("line")) {
        const QByteArray head = "ZVCLONE {\"phase\":\"loaded\",\"pad\":\"", tail = "\"}";
        const int pad = user.mid(4).toInt() - head.size() - tail.size();
        out(head + QByteArray(qMax(0, pad), 'x') + tail + "\n");
        return 0;
    }
    if (user == "endless") {
        const QByteArray chunk(64 * 1024, 'z');
        for (int i = 0; i < 256; ++i)
            out(chunk);
        out("\n");
        line(user, "\"phase\":\"loaded\"");
        return 0;
    }
    if (user == "slow") {
        QThread::msleep(300);
        return 0;
    }
    return 0;
}
