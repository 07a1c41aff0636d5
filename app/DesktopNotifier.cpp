/*
 * Sends desktop notifications over D-Bus and keeps what the service answers for later calls. The
 * constructor registers the image type and asks for the service's capabilities; that answer
 * decides whether Notify escapes the body. Notify packs the texts, the hints and the last known id
 * into one message, and its answer supplies the id for a later one. Both calls raise FPending when
 * sent and lower it in the watcher's finished handler, for error replies too.
 */
#include "app/DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The icon and the menu entry are installed under this name.
const QString kDesktopEntry = QStringLiteral("ulmora-monitor");

// The "image-data" hint: width, height, row stride, alpha, bits per sample,
// channels and the RGBA bytes.
struct TNotificationImage {
    QImage Image;
};

QDBusArgument& operator<<(QDBusArgument& argument, const TNotificationImage& image) {
    const QImage rgba = image.Image.convertToFormat(QImage::Format_RGBA8888);
    argument.beginStructure();
    // Field order and types are the wire format and must stay as they are. A 64 x 64 image has a
    // stride of 256 and 16384 pixel bytes.
    argument << rgba.width() << rgba.height() << int(rgba.bytesPerLine()) << true << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(rgba.constBits()),
                           int(rgba.sizeInBytes()));
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TNotificationImage&) {
    return argument;  // never received
}

// Markup's three special characters; quotes mean nothing in a body.
QString EscapeMarkup(QString text) {
    // The ampersand goes first: replaced last, it would turn the "&lt;" made from "<" into
    // "&amp;lt;".
    return text.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
}

}  // namespace

Q_DECLARE_METATYPE(TNotificationImage)

TDesktopNotifier::TDesktopNotifier(QObject* parent, const QDBusConnection& bus)
    : QObject(parent), FBus(bus) {
    // Needed before the first image hint is sent, since QtDBus marshals only registered types.
    qDBusRegisterMetaType<TNotificationImage>();
    if (!FBus.isConnected()) return;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask), this);
    ++FPending;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        --FPending;
        const QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError()) FBodyMarkup = reply.value().contains("body-markup");
        w->deleteLater();
    });
}

void TDesktopNotifier::Notify(const QString& summary, const QString& body, TUrgency urgency,
                              const QImage& image) {
    if (!FBus.isConnected()) return;
    QVariantMap hints;
    // The urgency hint is a byte, and D-Bus carries the variant's exact type, so a plain int would
    // arrive as something else.
    hints.insert("urgency", QVariant::fromValue(uchar(urgency)));
    hints.insert("desktop-entry", kDesktopEntry);
    if (!image.isNull()) hints.insert("image-data", QVariant::fromValue(TNotificationImage{image}));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The body holds the UPS's own texts; a service that reads markup must
    // not take them for any.
    call << QStringLiteral("Ulmora Monitor") << FLastId << kDesktopEntry << summary
         << (FBodyMarkup ? EscapeMarkup(body) : body) << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    ++FPending;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        --FPending;
        const QDBusPendingReply<uint> reply = *w;
        // An error keeps the earlier id; the initial 0 asks for a new notification.
        if (!reply.isError()) FLastId = reply.value();
        w->deleteLater();
    });
}
