// The HTTP face: the monitor's state served read-only over HTTP by Debian's
// libmicrohttpd, which parses every request (no parser of ours). GET and
// HEAD only (405 with Allow otherwise); / is the status page (StatusPage),
// /metrics the Prometheus text, /api/status.json the state, /api/history
// one reading's past and /api/summary.json the failures and the battery
// (ApiJson).
// Nothing served changes the UPS or the monitor.
//
// Every buffer has a limit, named in THttpLimits: MaxConnections clients
// and MaxConnectionsPerAddress from one address, TimeoutS for a client that
// says nothing (a slow one is ended), MaxRequestBytes for what a request may
// hold (a longer header gets 431 and the connection is closed). A client
// past a limit is refused with one log line (TLogLimiter: a flood writes a
// few); the others are served on.
//
// Threads: the constructor, Start and the destructor on the owner's thread;
// the requests on libmicrohttpd's, one per listening address, which read
// the monitor through snapshots and never wait for the serial line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpSettings.h"
#include "http/PowerCounters.h"
#include "monitor/MonitorState.h"
#include "support/LogLimiter.h"

struct MHD_Daemon;
struct MHD_Connection;

struct THttpLimits {
    int MaxConnections = 64;
    int MaxConnectionsPerAddress = 16;
    unsigned TimeoutS = 10;
    size_t MaxRequestBytes = 8 * 1024;
};

class THttpServer {
public:
    // historyPath: the history's file, which /api/history reads.
    THttpServer(TMonitorState& monitor, THttpSettings settings, std::string upsName,
                THttpLimits limits = {}, std::string historyPath = {});
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Listens on the settings' addresses; false, logged, when none could be
    // had (a port in use): the monitor runs on without it.
    bool Start();
    const std::vector<uint16_t>& Ports() const { return FPorts; }
    const THttpSettings& Settings() const { return FSettings; }
    // What /metrics counts: the monitor is looked at after every change; the
    // events come from whoever hears them.
    TPowerCounters& Counters() { return FCounters; }

    // For libmicrohttpd's callbacks.
    int Answer(MHD_Connection* connection, const char* url, const char* method);
    int AnswerHistory(MHD_Connection* connection);
    int AnswerSummary(MHD_Connection* connection);
    bool Admit(const std::string& address);
    void Opened() { ++FOpen; }
    void Closed() { --FOpen; }
    void Refused(const std::string& address, const std::string& why);

private:
    TMonitorState& FMonitor;
    const THttpSettings FSettings;
    const std::string FUpsName;
    const THttpLimits FLimits;
    const std::string FHistoryPath;
    std::string FChartJs;  // Debian's Chart.js, for the status page
    std::vector<MHD_Daemon*> FDaemons;
    std::vector<uint16_t> FPorts;
    std::atomic<int> FOpen{0};  // connections open on all the daemons
    TLogLimiter FLimiter;
    TPowerCounters FCounters;
    int FObserver = 0;
};

// The server as the settings file says, listening; none when it is off or
// nothing could be had (logged).
std::unique_ptr<THttpServer> StartHttpServer(TMonitorState& monitor, const TSettingsFile& file,
                                             const std::string& upsName,
                                             const std::string& historyPath);
std::unique_ptr<THttpServer> StartHttpServer(TMonitorState& monitor, THttpSettings settings,
                                             const std::string& upsName,
                                             const std::string& historyPath);
