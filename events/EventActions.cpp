#include "events/EventActions.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "events/ChildProcess.h"
#include "support/CommandLine.h"

namespace {

constexpr int kWebhookTimeoutSeconds = 10;
constexpr int kWebhookTries = 3;
constexpr int kMailTimeoutSeconds = 30;
// The lines of a failing command's output that are told.
constexpr int kOutputLines = 3;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The readings as NAME=value pairs, those that are known.
std::vector<std::pair<std::string, std::string>> ReadingPairs(const TEventReadings& r) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto add = [&pairs](const char* name, const std::optional<double>& value) {
        if (value) pairs.emplace_back(name, Number(*value));
    };
    add("charge", r.Charge);
    add("runtime_minutes", r.RuntimeMinutes);
    add("load", r.Load);
    add("input_voltage", r.InputVoltage);
    add("temperature", r.Temperature);
    return pairs;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (uint8_t(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(uint8_t(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = uint8_t(bytes[i]);
        const uint32_t b1 = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// An encoded word (RFC 2047) for each piece of at most 39 bytes, cut
// between characters: each word, and the "Subject: " line with the first,
// stays within 75 characters.
std::string EncodedHeader(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(at + 39, text.size());
        while (end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
        out += (out.empty() ? "" : "\r\n ") + std::string("=?UTF-8?B?") +
               Base64(text.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

// The subject and the first lines of the text: the message, as the event's
// own words.
std::string Subject(const TPowerEvent& event, const std::string& upsName) {
    return std::string(event.Test ? "[проверка] " : "") + EventName(event.Kind) + " " + upsName +
           ": " + event.Message;
}

std::string MessageText(const TPowerEvent& event) {
    return (event.Test ? "Проверка (--test-event): " : "") + event.Message;
}

// The first lines of a command's output, for the log.
std::string FirstLines(const std::string& output) {
    std::string lines;
    size_t at = 0;
    for (int n = 0; n < kOutputLines && at < output.size(); ++n) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        lines += (lines.empty() ? "" : " | ") + output.substr(at, end - at);
        at = end + 1;
    }
    return lines;
}

std::string ChildOutcome(const TChildResult& r, bool& ok) {
    ok = r.Started && !r.TimedOut && r.ExitStatus == 0;
    if (!r.Started) return "не запустилась: " + r.StartError;
    std::string text = r.TimedOut ? "остановлена по истечении времени"
                       : r.Signal != 0 ? "прервана сигналом " + std::to_string(r.Signal)
                                       : "завершилась с кодом " + std::to_string(r.ExitStatus);
    if (!ok && !r.Output.empty()) text += ": " + FirstLines(r.Output);
    return text;
}

class TCommandAction : public IEventAction {
public:
    TCommandAction(std::vector<std::string> argv, std::string upsName, int timeout)
        : FArgv(std::move(argv)), FUpsName(std::move(upsName)), FTimeout(timeout) {}
    std::string Name() const override { return "команда " + FArgv.front(); }
    TActionOutcome Run(const TPowerEvent& event, const std::atomic<bool>& stop) override {
        std::vector<std::string> argv = FArgv;
        const std::string message = MessageText(event);
        argv.push_back(message);  // as NUT passes it
        std::vector<std::string> env = {
            std::string("NOTIFYTYPE=") + EventName(event.Kind),
            "UPSNAME=" + FUpsName,
            "ULMORA_MESSAGE=" + message,
            "ULMORA_TIME=" + IsoTime(event.Time),
        };
        const TEventReadings& r = event.Readings;
        const auto add = [&env](const char* name, const std::optional<double>& value) {
            if (value) env.push_back(std::string(name) + "=" + Number(*value));
        };
        add("ULMORA_CHARGE", r.Charge);
        add("ULMORA_RUNTIME_MINUTES", r.RuntimeMinutes);
        add("ULMORA_LOAD", r.Load);
        add("ULMORA_INPUT_VOLTAGE", r.InputVoltage);
        add("ULMORA_TEMPERATURE", r.Temperature);
        if (event.ExitStatus)
            env.push_back("ULMORA_EXIT_STATUS=" + std::to_string(*event.ExitStatus));
        if (event.Test) env.push_back("ULMORA_TEST=1");
        TActionOutcome outcome;
        outcome.Text = ChildOutcome(RunChild(argv, env, "", FTimeout, stop), outcome.Ok);
        return outcome;
    }

private:
    const std::vector<std::string> FArgv;
    const std::string FUpsName;
    const int FTimeout;
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// A transfer's common options: the time limit, certificates verified (the
// default), no signals in threads, and the stop flag.
void CommonOptions(CURL* curl, const std::atomic<bool>& stop, int timeoutSeconds) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
}

struct TTransfer {
    CURLcode Code;
    long Status;  // the server's answer: HTTP's, SMTP's
};

// Performs the transfer, then frees it and its list (headers, recipients).
TTransfer Perform(CURL* curl, curl_slist* list) {
    TTransfer t{curl_easy_perform(curl), 0};
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.Status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return t;
}

class TWebhookAction : public IEventAction {
public:
    TWebhookAction(std::string url, bool text, std::string upsName)
        : FUrl(std::move(url)), FText(text), FUpsName(std::move(upsName)) {}
    std::string Name() const override { return "webhook " + UrlForLog(FUrl); }
    TActionOutcome Run(const TPowerEvent& event, const std::atomic<bool>& stop) override {
        InitCurlOnce();
        const std::string body = FText ? MessageText(event) : WebhookJson(event, FUpsName);
        TActionOutcome outcome;
        for (int attempt = 1; attempt <= kWebhookTries && !stop; ++attempt) {
            if (attempt > 1) {
                // A growing pause: 1 s, then 2 s; the stop cuts it short.
                for (int waited = 0; waited < (attempt - 1) * 10 && !stop; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            CURL* curl = curl_easy_init();
            if (!curl) return {false, "libcurl не работает"};
            curl_slist* headers =
                curl_slist_append(nullptr, FText ? "Content-Type: text/plain; charset=utf-8"
                                                 : "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, FUrl.c_str());
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            CommonOptions(curl, stop, kWebhookTimeoutSeconds);
            const auto [code, status] = Perform(curl, headers);
            const std::string tries =
                attempt > 1 ? " (попытка " + std::to_string(attempt) + ")" : "";
            if (code == CURLE_OK && status >= 200 && status < 300)
                return {true, "HTTP " + std::to_string(status) + tries};
            // The error text names no URL: curl's messages hold the host at most.
            outcome.Text = code == CURLE_OK ? "HTTP " + std::to_string(status) + tries
                                            : std::string(curl_easy_strerror(code)) + tries;
            // A client error will not mend itself.
            if (code == CURLE_OK && status >= 400 && status < 500) break;
        }
        return outcome;
    }

private:
    const std::string FUrl;
    const bool FText;
    const std::string FUpsName;
};

struct TUpload {
    const std::string& Text;
    size_t Sent = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) {
    auto* upload = static_cast<TUpload*>(data);
    const size_t n = std::min(size * count, upload->Text.size() - upload->Sent);
    std::memcpy(buffer, upload->Text.data() + upload->Sent, n);
    upload->Sent += n;
    return n;
}

class TMailAction : public IEventAction {
public:
    TMailAction(const TEventSettings& s, std::string upsName, int timeout)
        : FSettings(s), FUpsName(std::move(upsName)), FTimeout(timeout) {}
    std::string Name() const override {
        return "письмо " + (FSettings.MailServer.empty()
                                ? "через " + SplitCommandLine(FSettings.MailCommand).front()
                                : "через " + UrlForLog(FSettings.MailServer));
    }
    TActionOutcome Run(const TPowerEvent& event, const std::atomic<bool>& stop) override {
        const std::string text = MailText(event, FUpsName, FSettings.MailFrom, FSettings.MailTo);
        TActionOutcome outcome;
        if (FSettings.MailServer.empty()) {
            outcome.Text = ChildOutcome(
                RunChild(SplitCommandLine(FSettings.MailCommand), {}, text, FTimeout, stop),
                outcome.Ok);
            return outcome;
        }
        InitCurlOnce();
        CURL* curl = curl_easy_init();
        if (!curl) return {false, "libcurl не работает"};
        curl_slist* recipients = nullptr;
        for (const std::string& to : FSettings.MailTo)
            recipients = curl_slist_append(recipients, ("<" + to + ">").c_str());
        const std::string from = "<" + FSettings.MailFrom + ">";
        TUpload upload{text};
        curl_easy_setopt(curl, CURLOPT_URL, FSettings.MailServer.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        if (!FSettings.MailUser.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, FSettings.MailUser.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, FSettings.MailPassword.c_str());
        }
        // STARTTLS when the server offers it; smtps:// is TLS from the start.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        CommonOptions(curl, stop, kMailTimeoutSeconds);
        const auto [code, status] = Perform(curl, recipients);
        outcome.Ok = code == CURLE_OK;
        outcome.Text =
            outcome.Ok ? "SMTP " + std::to_string(status) : std::string(curl_easy_strerror(code));
        return outcome;
    }

private:
    const TEventSettings FSettings;
    const std::string FUpsName;
    const int FTimeout;
};

}  // namespace

std::vector<std::unique_ptr<IEventAction>> MakeEventActions(const TEventSettings& s,
                                                            const std::string& upsName) {
    std::vector<std::unique_ptr<IEventAction>> actions;
    if (std::vector<std::string> argv = SplitCommandLine(s.Command); !argv.empty())
        actions.push_back(
            std::make_unique<TCommandAction>(std::move(argv), upsName, s.ActionTimeoutSeconds));
    if (!s.Webhook.empty())
        actions.push_back(std::make_unique<TWebhookAction>(s.Webhook, s.WebhookText, upsName));
    if (!s.MailTo.empty() && (!s.MailServer.empty() || !SplitCommandLine(s.MailCommand).empty()))
        actions.push_back(std::make_unique<TMailAction>(s, upsName, s.ActionTimeoutSeconds));
    return actions;
}

std::string IsoTime(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string iso = text;
    // +0300 -> +03:00
    if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string UrlForLog(const std::string& url) {
    CURLU* parsed = curl_url();
    std::string shown;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            shown = std::string(scheme) + "://" + host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return shown;
}

std::string WebhookJson(const TPowerEvent& event, const std::string& upsName) {
    std::string readings;
    for (const auto& [name, value] : ReadingPairs(event.Readings))
        readings += (readings.empty() ? "" : ",") + JsonString(name) + ":" + value;
    return "{\"event\":" + JsonString(EventName(event.Kind)) + ",\"ups\":" + JsonString(upsName) +
           ",\"message\":" + JsonString(MessageText(event)) +
           ",\"time\":" + JsonString(IsoTime(event.Time)) +
           ",\"test\":" + (event.Test ? "true" : "false") + ",\"readings\":{" + readings + "}}";
}

std::string MailText(const TPowerEvent& event, const std::string& upsName, const std::string& from,
                     const std::vector<std::string>& to) {
    std::string recipients;
    for (const std::string& address : to) recipients += (recipients.empty() ? "" : ", ") + address;
    char date[64];
    std::tm local{};
    localtime_r(&event.Time, &local);
    // The date as mail wants it, in English whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday],
                  local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec, zone);
    std::string body = MessageText(event) + "\n\nИБП: " + upsName +
                       "\nСобытие: " + EventName(event.Kind) + "\nВремя: " + IsoTime(event.Time) +
                       "\n";
    for (const auto& [name, value] : ReadingPairs(event.Readings))
        body += name + ": " + value + "\n";
    std::string encoded;
    const std::string base64 = Base64(body);
    for (size_t i = 0; i < base64.size(); i += 76) encoded += base64.substr(i, 76) + "\r\n";
    return "From: " + from + "\r\nTo: " + recipients +
           "\r\nSubject: " + EncodedHeader(Subject(event, upsName)) + "\r\nDate: " + date +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: base64\r\nX-Mailer: ulmora-monitor\r\n\r\n" +
           encoded;
}
