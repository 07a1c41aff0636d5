#include "monitor/MonitorRun.h"

#include "settings/_globals.h"
#include "support/MyLog.h"

namespace {
// The shortest time between the starts of two poll cycles.
constexpr int32_t kMinCycleMs = 100;
}  // namespace

std::unique_ptr<TThreadComm> StartMonitoring(TMonitorState& monitor, const TUpsSettings& ups,
                                             IMessageSink* notify) {
    monitor.Start(ups.PortName, PolledCommandsOf(ups.Scan, InitCommands));
    auto worker = std::make_unique<TThreadComm>(ups.PortName, ups.BaudRate, InitCommands,
                                                kMinCycleMs, notify, true, false,
                                                monitor.LogPrefix());
    worker->ClearScanList();
    // Alternative presentations (keys above 255) are fed from their
    // command's reply, never polled by themselves.
    for (const TScanEntry& entry : ups.Scan.Entries) {
        const int key = ScanKeyOf(entry);
        if (key >= 0 && key <= 255) worker->AddScanCommand(uint8_t(key), entry.Interval);
    }
    return worker;
}

std::unique_ptr<TThreadComm> StartMonitoring(TMonitorState& monitor, IMessageSink* notify) {
    TUpsSettings ups;
    ups.Name = monitor.Ups();
    ups.PortName = PortName;
    ups.BaudRate = uint32_t(BaudRate);
    ups.Scan = GlobalScanList();
    return StartMonitoring(monitor, ups, notify);
}

void StopMonitoring(TMonitorState& monitor, std::unique_ptr<TThreadComm>& worker) {
    if (!worker) return;
    monitor.Stop();
    LogAdd(monitor.LogPrefix() + "Terminating thread...");
    worker->Terminate();
    worker->WaitFor();
    worker.reset();
    LogAdd(monitor.LogPrefix() + "Terminated.");
}
