// TBatteryTrendGraph: the battery's health month by month, small: the UPS's
// own runtime estimate at full charge (a line, minutes on the left) beside
// the mean load of those hours (dashed, per cent on the right), so that a
// battery that ages shows as a falling line at the same load.
//
// Thread: GUI thread only.
#pragma once

#include <QWidget>
#include <vector>

#include "history/HistoryReader.h"

class TBatteryTrendGraph : public QWidget {
    Q_OBJECT

public:
    explicit TBatteryTrendGraph(QWidget* parent = nullptr);
    void SetMonths(std::vector<THistoryReader::TBatteryMonth> months);
    const std::vector<THistoryReader::TBatteryMonth>& Months() const { return FMonths; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<THistoryReader::TBatteryMonth> FMonths;
};
