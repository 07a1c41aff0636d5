// What an event makes happen: a program run without a shell, a webhook, a
// mail. Each Run takes as long as the action does (a time limit bounds it)
// and is called on a thread of the runner's (ActionRunner.h), or on the main
// thread of --test-event; never on the worker's or the window's.
//
// Nothing that holds a secret is logged: of a URL only its scheme and host
// (its path, query and credentials hold tokens), never a password.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "events/EventSettings.h"
#include "events/PowerEvents.h"

struct TActionOutcome {
    bool Ok = false;
    std::string Text;  // UTF-8: what happened, for the log and --test-event
};

class IEventAction {
public:
    virtual ~IEventAction() = default;
    // "команда /usr/local/bin/notify", "webhook https://ntfy.sh", ... (UTF-8).
    virtual std::string Name() const = 0;
    // Runs the action for the event; `stop` set ends it early.
    virtual TActionOutcome Run(const TPowerEvent& event, const std::atomic<bool>& stop) = 0;
};

// The actions the settings ask for, in the order command, webhook, mail;
// each ends within ActionTimeout (a command with its process group, a
// webhook or a mail given up: libcurl's limits).
std::vector<std::unique_ptr<IEventAction>> MakeEventActions(const TEventSettings& settings);

// "2026-12-17T04:15:00+03:00".
std::string IsoTime(std::time_t time);
// The scheme and host of a URL, for the log ("https://ntfy.sh"); "" when it
// cannot be read.
std::string UrlForLog(const std::string& url);
// The mail as sent: headers and a body in UTF-8, the subject and the body
// encoded for any mail system. The subject names the event, the host and the
// UPS; the body gives each reading with its unit.
std::string MailText(const TPowerEvent& event, const std::string& from,
                     const std::vector<std::string>& to);
// The webhook's JSON body.
std::string WebhookJson(const TPowerEvent& event);
// ntfy's priority: "high" for what may end in a shutdown (the urgent ones
// on the desktop), "default" otherwise.
const char* WebhookPriority(TEventKind kind);
// The webhook's request headers, in either format: the body's type, and
// ntfy's Title (encoded words when it is not ASCII), Priority and Tags,
// which other receivers ignore.
std::vector<std::string> WebhookHeaders(const TPowerEvent& event, bool text);
