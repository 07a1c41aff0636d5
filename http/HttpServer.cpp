#include "http/HttpServer.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "history/HistoryReader.h"
#include "http/ApiJson.h"
#include "http/JsonText.h"
#include "http/Metrics.h"
#include "http/StatusPage.h"
#include "support/Cp1251.h"
#include "support/ListenSockets.h"
#include "support/MyLog.h"
#include "support/Tick.h"

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type, const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result SendError(MHD_Connection* connection, unsigned status, const std::string& text) {
    return Send(connection, status, "{\"error\":" + JsonString(text) + "}", kJson);
}

bool IsGetOrHead(const char* method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

bool HasBody(MHD_Connection* connection) {
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

// The first call brings a request's head alone, and a reply queued then
// closes the connection after it: libmicrohttpd cannot keep open a
// connection whose body it has not read. A GET or HEAD without a body is
// answered at the second call instead, and its connection stays open for
// the next request (a scraper's, the page's every few seconds); anything
// else is answered at once and its connection ends, its body unread.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t*, void** state) {
    static char headRead;
    if (*state == nullptr && IsGetOrHead(method) && !HasBody(connection)) {
        *state = &headRead;
        return MHD_YES;
    }
    return MHD_Result(static_cast<THttpServer*>(cls)->Answer(connection, url, method));
}

MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<THttpServer*>(cls)->Admit(AddressText(address)) ? MHD_YES : MHD_NO;
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<THttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) server->Opened();
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) server->Closed();
    (void)connection;
}

// libmicrohttpd's own lines (a header too long, a client that timed out):
// its format, the values of one request; counted like the refusals.
void OnLibraryLine(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<THttpServer*>(cls)->Refused("libmicrohttpd", line);
}

}  // namespace

THttpServer::THttpServer(TMonitorState& monitor, THttpSettings settings, std::string upsName,
                         THttpLimits limits, std::string historyPath)
    : FMonitor(monitor),
      FSettings(std::move(settings)),
      FUpsName(std::move(upsName)),
      FLimits(limits),
      FHistoryPath(std::move(historyPath)) {
    // A snapshot a change, on the feeding thread: what a failure is, is the
    // monitor's confirmed word, which only a look at every change can count.
    FObserver = FMonitor.Subscribe([this] { FCounters.Look(FMonitor.Snapshot(), GetTickCount()); });
    FCounters.Look(FMonitor.Snapshot(), GetTickCount());
}

THttpServer::~THttpServer() {
    FMonitor.Unsubscribe(FObserver);
    for (MHD_Daemon* daemon : FDaemons) {
        const MHD_socket fd = MHD_quiesce_daemon(daemon);
        MHD_stop_daemon(daemon);
        if (fd != MHD_INVALID_SOCKET) close(fd);
    }
}

bool THttpServer::Start() {
    // Debian's Chart.js for the status page, read once; without the package
    // the page shows its numbers without charts.
    if (std::ifstream file(kChartJsPath, std::ios::binary); file)
        FChartJs.assign(std::istreambuf_iterator<char>(file), {});
    for (const TListenSocket& socket : ListenOn(FSettings.Listen, FSettings.Port, "HTTP")) {
        MHD_Daemon* daemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0,
            OnAccept, this, OnRequest, this,
            // The logger first, so that the library says everything through it.
            MHD_OPTION_EXTERNAL_LOGGER, OnLibraryLine, this, MHD_OPTION_LISTEN_SOCKET,
            MHD_socket(socket.Fd), MHD_OPTION_CONNECTION_LIMIT, unsigned(FLimits.MaxConnections),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(FLimits.MaxConnectionsPerAddress),
            MHD_OPTION_CONNECTION_TIMEOUT, FLimits.TimeoutS, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            FLimits.MaxRequestBytes, MHD_OPTION_NOTIFY_CONNECTION, OnConnection, this,
            MHD_OPTION_END);
        if (!daemon) {
            LogWarning("HTTP: cannot serve on " + socket.Shown + " port " +
                       std::to_string(socket.Port));
            close(socket.Fd);
            continue;
        }
        FDaemons.push_back(daemon);
        FPorts.push_back(socket.Port);
    }
    if (FDaemons.empty()) {
        LogWarning("HTTP: the server does not run: there is no address to listen on");
        return false;
    }
    return true;
}

bool THttpServer::Admit(const std::string& address) {
    if (FOpen.load() < FLimits.MaxConnections) return true;
    Refused(address, std::to_string(FLimits.MaxConnections) + " connections open, the most");
    return false;
}

void THttpServer::Refused(const std::string& address, const std::string& why) {
    const uint32_t now = GetTickCount();
    if (FLimiter.Allow(address, now))
        LogWarning("HTTP: " + address + ": " + OutsideTextForLog(why));
    for (const auto& [key, count] : FLimiter.TakeDue(now))
        LogWarning("HTTP: " + key + ": " + std::to_string(count) + " more lines left out");
}

int THttpServer::Answer(MHD_Connection* connection, const char* url, const char* method) {
    if (!IsGetOrHead(method))
        return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD.\n",
                    "text/plain; charset=utf-8", "GET, HEAD");
    if (std::strcmp(url, "/metrics") == 0)
        return Send(connection, MHD_HTTP_OK,
                    PrometheusMetrics(FMonitor.Snapshot(), GetTickCount(), FUpsName,
                                      FCounters.Totals(GetTickCount())),
                    kMetricsContentType);
    if (std::strcmp(url, "/api/status.json") == 0)
        return Send(connection, MHD_HTTP_OK,
                    StatusJson(FMonitor.Snapshot(), GetTickCount(), NowMs(), FUpsName), kJson);
    if (std::strcmp(url, "/api/history") == 0) return AnswerHistory(connection);
    if (std::strcmp(url, "/api/summary.json") == 0) return AnswerSummary(connection);
    if (std::strcmp(url, "/") == 0)
        return Send(connection, MHD_HTTP_OK, StatusPageHtml(), "text/html; charset=utf-8");
    if (std::strcmp(url, "/chart.js") == 0 && !FChartJs.empty())
        return Send(connection, MHD_HTTP_OK, FChartJs, "text/javascript; charset=utf-8");
    return Send(connection, MHD_HTTP_NOT_FOUND, "Not found: the metrics are at /metrics.\n",
                "text/plain; charset=utf-8");
}

int THttpServer::AnswerSummary(MHD_Connection* connection) {
    // A history that is not kept (or not yet) is the page's to say, not an
    // error of the request.
    const auto notKept = [connection](const std::string& why) {
        return Send(connection, MHD_HTTP_OK, "{\"kept\":false,\"problem\":" + JsonString(why) + "}",
                    kJson);
    };
    if (FHistoryPath.empty() || access(FHistoryPath.c_str(), F_OK) != 0)
        return notKept("истории нет: монитор её не ведёт");
    try {
        return Send(connection, MHD_HTTP_OK,
                    HistorySummaryJson(FHistoryPath, NowMs(), FMonitor.Snapshot().PolledCommands),
                    kJson);
    } catch (const TSqliteError& e) {
        return notKept(std::string("история не читается: ") + e.what());
    }
}

int THttpServer::AnswerHistory(MHD_Connection* connection) {
    const auto argument = [connection](const char* key) {
        return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
    };
    const auto error = [connection](unsigned status, const std::string& text) {
        return SendError(connection, status, text);
    };
    if (FHistoryPath.empty() || access(FHistoryPath.c_str(), F_OK) != 0)
        return error(MHD_HTTP_NOT_FOUND, "истории нет: монитор её не ведёт");
    try {
        THistoryReader reader(FHistoryPath);
        const auto query = ParseHistoryQuery(argument("name"), argument("from"), argument("to"),
                                             reader.Series(), NowMs());
        if (const std::string* problem = std::get_if<std::string>(&query))
            return error(MHD_HTTP_BAD_REQUEST, *problem);
        return Send(connection, MHD_HTTP_OK,
                    HistoryJson(FHistoryPath, std::get<THistoryQuery>(query)), kJson);
    } catch (const TSqliteError& e) {
        return error(MHD_HTTP_SERVICE_UNAVAILABLE, std::string("история не читается: ") + e.what());
    }
}

std::unique_ptr<THttpServer> StartHttpServer(TMonitorState& monitor, const TSettingsFile& file,
                                             const std::string& upsName,
                                             const std::string& historyPath) {
    return StartHttpServer(monitor, LoadHttpSettings(file), upsName, historyPath);
}

std::unique_ptr<THttpServer> StartHttpServer(TMonitorState& monitor, THttpSettings settings,
                                             const std::string& upsName,
                                             const std::string& historyPath) {
    if (!settings.Enabled) {
        LogAdd("HTTP: the server is off ([http] Enabled=0)");
        return nullptr;
    }
    auto server = std::make_unique<THttpServer>(monitor, std::move(settings), upsName,
                                                THttpLimits{}, historyPath);
    if (!server->Start()) return nullptr;
    return server;
}
