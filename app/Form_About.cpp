#include "app/Form_About.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>

#include "support/Cp1251.h"

namespace {

const char* const kAuthor = "Ulmora Team";
const char* const kEMail = "monitor@ulmora.example";
const char* const kMessenger = "XMPP: 4821107";
const char* const kHomePage = "ulmora.example";

// The maker's logo: a battery with a lightning bolt, 81 x 43, on a
// transparent background.
QPixmap Logo() {
    QPixmap pixmap(81, 43);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 70, 140), 2));
    p.setBrush(QColor(210, 230, 250));
    p.drawRoundedRect(QRectF(4, 8, 64, 28), 4, 4);
    p.setBrush(QColor(0, 70, 140));
    p.drawRect(QRectF(68, 16, 7, 12));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 170, 0));
    const QPointF bolt[] = {{40, 10}, {26, 24}, {35, 24}, {30, 35}, {46, 19}, {37, 19}};
    p.drawPolygon(bolt, 6);
    return pixmap;
}

// "MS Sans Serif" where the system has it; elsewhere, where asking for it
// gets some wider stand-in, the system's own dialog font.
QFont DialogFont() {
    const QString designFamily = QStringLiteral("MS Sans Serif");
    QFont font = QFontDatabase::hasFamily(designFamily)
                     ? QFont(designFamily)
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    return font;
}

// The contact lines end where the product name does and stay clear of the
// logo, 8 pixels as the logo keeps from the panel's edge.
constexpr int kContactsRight = 16 + 313;
constexpr int kContactsLeftLimit = 32 + 81 + 8;

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w,
                  int h) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(x, y, w, h);
    return label;
}

void MakeLink(QLabel* label) {
    QFont f = label->font();
    f.setUnderline(true);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    label->setPalette(pal);
    label->setCursor(Qt::PointingHandCursor);
}

}  // namespace

std::function<bool(const QUrl&)> TFormAbout::OpenUrl = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
};

TFormAbout::TFormAbout(QWidget* owner) : QDialog(owner) {
    setObjectName("FormAbout");
    setWindowTitle(QString::fromUtf8("О программе ..."));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(353, 263);
    const QFont font = DialogFont();
    setFont(font);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(8, 8, 337, 217);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    lProductName =
        MakeLabel(Panel1, "lProductName", QStringLiteral("ProductName..."), 16, 5, 313, 47);
    QFont bold = font;
    bold.setBold(true);
    bold.setPixelSize(16);
    lProductName->setFont(bold);
    lProductName->setWordWrap(true);
    lProductName->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Bevel1 = new QFrame(Panel1);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setGeometry(16, 58, 313, 2);  // the line along the top of its 10-pixel box
    Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);

    Comments = MakeLabel(Panel1, "Comments",
                         QString::fromUtf8("Автор: ") + kAuthor + QStringLiteral(" (Norvik)"), 181,
                         74, 144, 13);
    Image1 = new QLabel(Panel1);
    Image1->setObjectName("Image1");
    Image1->setPixmap(Logo());
    Image1->setGeometry(32, 93, 81, 43);
    Label3 = MakeLabel(Panel1, "Label3", QStringLiteral("E-mail:"), 181, 93, 31, 13);
    EMail = MakeLabel(Panel1, "EMail", QString::fromLatin1(kEMail), 234, 93, 95, 13);
    MakeLink(EMail);
    EMail->installEventFilter(this);
    Label2 = MakeLabel(Panel1, "Label2", QString::fromLatin1(kMessenger), 193, 112, 87, 13);
    Label1 = MakeLabel(Panel1, "Label1", QStringLiteral("WWW:"), 176, 131, 36, 13);
    lHomePage = MakeLabel(Panel1, "lHomePage", QString::fromLatin1(kHomePage), 234, 131, 87, 13);
    MakeLink(lHomePage);
    lHomePage->installEventFilter(this);

    FitContactLabels();

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName("OKButton");
    OKButton->setGeometry(145, 231, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

// The design widths hold the texts in a narrow Windows font; each contact
// label is widened to its text in the font actually used. When that takes a
// line past the product name's right edge, the contact lines move left
// together, keeping their columns, as far as the logo allows.
void TFormAbout::FitContactLabels() {
    QLabel* const contacts[] = {Comments, Label3, EMail, Label2, Label1, lHomePage};
    int left = Panel1->width();
    int right = 0;
    for (QLabel* label : contacts) {
        const QSize needed = label->sizeHint();
        label->resize(std::max(label->width(), needed.width()),
                      std::max(label->height(), needed.height()));
        left = std::min(left, label->x());
        right = std::max(right, label->geometry().right() + 1);
    }
    const int shift = std::clamp(right - kContactsRight, 0, std::max(0, left - kContactsLeftLimit));
    for (QLabel* label : contacts) label->move(label->x() - shift, label->y());
}

void TFormAbout::SetProductText(const std::string& cp1251) {
    FProductText = cp1251;
    QString shown = QString::fromUtf8(Cp1251ToUtf8(cp1251));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lProductName->setText(shown);
}

QUrl TFormAbout::MailLink() const {
    // The subject is the product text with its line break; a mail handler
    // needs it percent-encoded (as UTF-8), CR LF included.
    const QByteArray subject =
        QUrl::toPercentEncoding(QString::fromUtf8(Cp1251ToUtf8(FProductText)));
    const QByteArray link = "mailto:" + EMail->text().toUtf8() + "?subject=" + subject;
    return QUrl::fromEncoded(link, QUrl::StrictMode);
}

void TFormAbout::EMailClick() {
    OpenUrl(MailLink());  // nothing is reported when no mail handler exists
}

void TFormAbout::HomePageClick() {
    QString address = lHomePage->text();
    if (!address.contains(QStringLiteral("://"))) address.prepend(QStringLiteral("https://"));
    OpenUrl(QUrl(address, QUrl::StrictMode));
}

bool TFormAbout::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == EMail) EMailClick();
        if (watched == lHomePage) HomePageClick();
    }
    return QDialog::eventFilter(watched, event);
}
