/*
 * Edits the log's text in a plain-text control through a remembered selection: SetSel stores a
 * range, and ReplaceSel later puts text in its place. Once the control is gone, calls report
 * failure or do nothing.
 */
#include "app/LogPane.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "support/Cp1251.h"

std::optional<int> TQtLogPane::GetTextLength(int) {
    if (!FEdit) return std::nullopt;
    // characterCount() counts the document's closing paragraph separator.
    return FEdit->document()->characterCount() - 1;
}

bool TQtLogPane::SetSel(int start, int end, int) {
    if (!FEdit) return false;
    const int length = FEdit->document()->characterCount() - 1;
    // Ends outside the document are pulled in: with 100 characters, 0 to 5000 becomes 0 to 100.
    FSelStart = std::clamp(start, 0, length);
    FSelEnd = std::clamp(end, 0, length);
    return true;
}

bool TQtLogPane::ReplaceSel(const std::string& text, int) {
    if (!FEdit) return false;
    QTextCursor cursor(FEdit->document());
    cursor.setPosition(FSelStart);
    cursor.setPosition(FSelEnd, QTextCursor::KeepAnchor);
    // The log ends its lines with CR LF; the document wants one paragraph break.
    QString shown = QString::fromUtf8(Cp1251ToUtf8(text));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    cursor.insertText(shown);
    // The selection collapses behind the new text, so a second ReplaceSel without SetSel continues
    // there.
    FSelStart = FSelEnd = cursor.position();
    return true;
}

void TQtLogPane::PostScrollToBottom() {
    if (!FEdit) return;
    // The queued call holds its own guarded pointer, not this object, which may be gone by then.
    QPointer<QPlainTextEdit> edit = FEdit;
    QMetaObject::invokeMethod(
        edit,
        [edit] {
            if (edit) edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
}
