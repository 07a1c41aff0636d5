// A notification service of the tests' own: it owns the name
// org.freedesktop.Notifications on the bus it is given and records every
// notification it is sent. Both the desktop test (in process, on a second
// connection to a private bus) and the standalone notify-recorder use it.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <vector>

struct TRecordedNotification {
    QString AppName;
    uint ReplacesId = 0;
    QString AppIcon;
    QString Summary;
    QString Body;
    int Urgency = -1;  // -1 when the hint is missing
    QString DesktopEntry;
    QSize ImageSize;  // of the "image-data" hint; empty when none
    uint Id = 0;      // what the service answered
};

class TNotifyRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Registers the service on bus; Registered() tells whether it worked.
    TNotifyRecorder(QDBusConnection bus, QStringList capabilities);
    ~TNotifyRecorder() override;
    bool Registered() const { return FRegistered; }

    std::vector<TRecordedNotification> Received;
    std::function<void(const TRecordedNotification&)> OnNotify;

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

private:
    QDBusConnection FBus;
    QStringList FCapabilities;
    bool FRegistered = false;
    uint FNextId = 1;
};
