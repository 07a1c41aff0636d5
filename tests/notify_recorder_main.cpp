// notify-recorder: the tests' notification service on the session bus. Each
// notification becomes one line of OUT, in UTF-8, fields separated by tabs:
// urgency, summary, body (its line ends written as \n), the id it replaces,
// the image's size (WxH, or "-"). The line "ready" is printed on standard
// output once the name is owned.
//
//   notify-recorder OUT [--markup]
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "tests/NotifyRecorder.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: notify-recorder OUT [--markup]\n");
        return 2;
    }
    QFile out(args[1]);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return 1;
    QStringList capabilities{"body"};
    if (args.contains("--markup")) capabilities << "body-markup";
    TNotifyRecorder recorder(QDBusConnection::sessionBus(), capabilities);
    if (!recorder.Registered()) {
        std::fprintf(stderr, "notify-recorder: cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    recorder.OnNotify = [&out](const TRecordedNotification& n) {
        const QString image =
            n.ImageSize.isEmpty()
                ? QStringLiteral("-")
                : QStringLiteral("%1x%2").arg(n.ImageSize.width()).arg(n.ImageSize.height());
        QString body = n.Body;
        body.replace('\n', QStringLiteral("\\n"));
        const QString line = QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                                 .arg(n.Urgency)
                                 .arg(n.Summary, body)
                                 .arg(n.ReplacesId)
                                 .arg(image);
        out.write(line.toUtf8());
        out.flush();
    };
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
