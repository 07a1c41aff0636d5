// The log pane as the log sees it, on a Qt plain-text control. Texts arrive
// in Windows-1251 and are shown as Unicode; one character each, so lengths and
// positions are the same on both sides. GUI thread only: the exchanges are
// direct calls, so they always answer within their time limits.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>

#include "support/MyLog.h"

class TQtLogPane : public ILogPane {
public:
    explicit TQtLogPane(QPlainTextEdit* edit) : FEdit(edit) {}
    std::optional<int> GetTextLength(int timeoutMs) override;
    bool SetSel(int start, int end, int timeoutMs) override;
    bool ReplaceSel(const std::string& text, int timeoutMs) override;
    void PostScrollToBottom() override;

private:
    QPointer<QPlainTextEdit> FEdit;
    int FSelStart = 0, FSelEnd = 0;
};
