// The HTTP face's settings: the section [http] of the settings file. It
// listens on loopback unless told otherwise, as the NUT server does, and
// serves only what can be read.
#pragma once

#include <string>
#include <vector>

#include "support/SettingsFile.h"

// The most MaxConnections and MaxConnectionsPerAddress may say.
constexpr int kMaxHttpConnections = 4096;

// Beside NUT's 3493 (9993 would meet ZeroTier's local service).
constexpr int kHttpDefaultPort = 3495;

struct THttpSettings {
    bool Enabled = true;
    std::vector<std::string> Listen{"127.0.0.1", "::1"};
    int Port = kHttpDefaultPort;
    // Connections at once, and from one address (loopback too), as [nut]'s:
    // at either limit a newcomer takes the place of the one silent longest.
    int MaxConnections = 64;
    int MaxConnectionsPerAddress = 16;
    bool operator==(const THttpSettings&) const = default;
};

// Reads [http]; a value that does not parse is logged with its key and
// keeps its default.
THttpSettings LoadHttpSettings(const TSettingsFile& file);
