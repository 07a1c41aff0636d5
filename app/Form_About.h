// The about dialog: product name and version, the author line, the maker's
// contacts, and a mail link that opens a new message to the maker.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;

class TFormAbout : public QDialog {
    Q_OBJECT

public:
    explicit TFormAbout(QWidget* owner);

    // Hands a link to the desktop; tests replace it.
    static std::function<bool(const QUrl&)> OpenUrl;

    // The product text (Windows-1251), shown bold on two lines.
    void SetProductText(const std::string& cp1251);
    // "mailto:" + address + "?subject=" + the product text, percent-encoded.
    QUrl MailLink() const;
    void EMailClick();
    void HomePageClick();

    QFrame* Panel1 = nullptr;
    QLabel* lProductName = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* Comments = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* EMail = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lHomePage = nullptr;
    QPushButton* OKButton = nullptr;

protected:
    // Esc closes with the result OK, as the OK button does.
    void reject() override { accept(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FitContactLabels();

    std::string FProductText;
};
