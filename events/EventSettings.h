// What the power events make happen: the section [events] of the settings
// file. All absent: nothing runs.
#pragma once

#include <bitset>
#include <string>
#include <vector>

#include "events/PowerEvents.h"
#include "support/SettingsFile.h"

struct TEventSettings {
    // A program and its arguments, run without a shell for each event.
    std::string Command;
    // An http or https URL: a POST for each event, JSON, or the message
    // alone as text with WebhookFormat=text.
    std::string Webhook;
    bool WebhookText = false;
    // Mail: the addresses; through MailServer (smtp:// or smtps://) when
    // set, otherwise through MailCommand.
    std::vector<std::string> MailTo;
    std::string MailServer, MailUser, MailPassword, MailFrom;
    std::string MailCommand = "/usr/sbin/sendmail -t -i";
    // Which events run the actions.
    std::bitset<kEventKinds> Events = std::bitset<kEventKinds>().set();
    TEventLimits Limits;
    int ActionTimeoutSeconds = 60;

    bool AnyAction() const { return !Command.empty() || !Webhook.empty() || !MailTo.empty(); }
    bool operator==(const TEventSettings&) const = default;
};

// Reads [events] (the file's bytes as they stand: commands, addresses and
// passwords are the system's text). A value that does not parse is logged
// with its key and keeps its default; the password is never logged.
TEventSettings LoadEventSettings(const TSettingsFile& file);
