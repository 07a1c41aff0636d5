/*
 * Answers the notification calls of a D-Bus client and keeps what each Notify call carried. The
 * constructor exports the slots and then claims the service name; from there QtDBus calls the
 * slots as messages arrive. Notify turns its arguments and hints into one record, stores it in
 * Received and hands it to OnNotify.
 */
#include "tests/NotifyRecorder.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The "image-data" hint's width and height; the rest is not looked at.
QSize ImageSize(const QVariant& hint) {
    // A missing hint is an invalid QVariant and ends here with an empty size.
    if (!hint.canConvert<QDBusArgument>()) return {};
    const QDBusArgument argument = hint.value<QDBusArgument>();
    int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
    bool alpha = false;
    QByteArray data;
    argument.beginStructure();
    // The fields must be read in the order the structure carries them. For 2 x 2 pixels of 4
    // channels, the check below wants a stride of at least 8 and, at 8, 16 bytes.
    argument >> width >> height >> stride >> alpha >> bits >> channels >> data;
    argument.endStructure();
    // A picture whose bytes do not fill its rows counts as none.
    if (data.size() < qsizetype(stride) * height || stride < width * channels) return {};
    return {width, height};
}

}  // namespace

TNotifyRecorder::TNotifyRecorder(QDBusConnection bus, QStringList capabilities)
    : FBus(std::move(bus)), FCapabilities(std::move(capabilities)) {
    // The object comes first, so a client that sees the name finds the object behind it.
    FRegistered = FBus.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                  FBus.registerService(kService);
}

TNotifyRecorder::~TNotifyRecorder() {
    if (!FRegistered) return;
    FBus.unregisterService(kService);
    FBus.unregisterObject(kPath);
}

QStringList TNotifyRecorder::GetCapabilities() { return FCapabilities; }

uint TNotifyRecorder::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                             const QString& summary, const QString& body, const QStringList&,
                             const QVariantMap& hints, int) {
    TRecordedNotification n;
    n.AppName = app_name;
    n.ReplacesId = replaces_id;
    n.AppIcon = app_icon;
    n.Summary = summary;
    n.Body = body;
    // Without the test a missing hint would read as 0, the same as a sent 0.
    if (hints.contains("urgency")) n.Urgency = hints.value("urgency").toInt();
    n.DesktopEntry = hints.value("desktop-entry").toString();
    n.ImageSize = ImageSize(hints.value("image-data"));
    // A replacement keeps its id and uses up no new one: new, new, replace 1, new answers 1, 2, 1,
    // 3.
    n.Id = replaces_id != 0 ? replaces_id : FNextId++;
    Received.push_back(n);
    if (OnNotify) OnNotify(n);
    return n.Id;
}

void TNotifyRecorder::CloseNotification(uint) {}

QString TNotifyRecorder::GetServerInformation(QString& vendor, QString& version,
                                              QString& spec_version) {
    vendor = QStringLiteral("Ulmora tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("notify-recorder");
}
