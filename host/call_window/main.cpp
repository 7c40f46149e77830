// tolvic_call_window: the call window of Tolvic Desktop in a process of its own, so that the
// browser engine stays out of the program. The program writes one JSON object per line to this
// process's standard input and reads one per line from its standard output; everything else
// this process (and the browser's own processes) print goes to standard error.
#include "call_window.h"

#include <QApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_output = -1;

void writeMessage(const QJsonObject &message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    const char *data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(g_output, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= written;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The protocol moves to descriptors of its own; 0 and 1 become /dev/null and standard error,
    // so nothing the browser prints can reach the protocol.
    const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    g_output = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || g_output < 0)
        return 2;
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, 0);
        ::close(nothing);
    }
    ::dup2(2, 1);
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TolvicCall"));
    QApplication::setQuitOnLastWindowClosed(false);

    tolvic::callwindow::CallWindow window(writeMessage);
    QByteArray buffer;
    QSocketNotifier notifier(input, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(input, chunk, sizeof chunk);
            if (got > 0) {
                buffer.append(chunk, got);
                continue;
            }
            if (got < 0 && (errno == EINTR))
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // The program closed its end (or is gone).
            notifier.setEnabled(false);
            window.inputEnded();
            break;
        }
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QJsonDocument document = QJsonDocument::fromJson(buffer.left(end));
            buffer.remove(0, end + 1);
            if (document.isObject())
                window.handle(document.object());
        }
    });
    return app.exec();
}
