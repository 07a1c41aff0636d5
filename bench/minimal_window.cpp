// The floor of start-up: the smallest Qt Widgets program that maps a window
// showing a line of text, as every real window does (the first text loads the
// font configuration, which a window without text never does).
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Minimal Window"));
    window.setWindowTitle(QStringLiteral("Minimal Window"));
    window.resize(529, 668);
    window.show();
    return app.exec();
}
