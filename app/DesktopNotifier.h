// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// GUI thread only. Every call is asynchronous: a slow, hung or missing service
// never holds the window up, and its errors are dropped, since a desktop
// without a notification service is no fault of the monitor's.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>

#include "monitor/PowerStatus.h"

class TDesktopNotifier : public QObject {
    Q_OBJECT

public:
    explicit TDesktopNotifier(QObject* parent = nullptr,
                              const QDBusConnection& bus = QDBusConnection::sessionBus());

    // Shows summary and body, with the image when it is not null. Each
    // notification replaces the one before it, so the desktop shows the
    // latest news rather than a pile of it.
    void Notify(const QString& summary, const QString& body, TUrgency urgency,
                const QImage& image = {});
    // Calls sent and not answered yet.
    int Pending() const { return FPending; }

private:
    QDBusConnection FBus;
    uint FLastId = 0;  // the service's id of the last notification
    // The service may read the body as markup; until it says whether it
    // does, the body is escaped.
    bool FBodyMarkup = true;
    int FPending = 0;
};
