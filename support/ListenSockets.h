// The listening sockets of a server on the addresses its settings name: each
// name resolved, each address bound (an address not up yet is waited for:
// free bind), every failure logged with the server's name in front, and
// what listens logged too.
//
// Threads: any; no state.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct TListenSocket {
    int Fd = -1;
    uint16_t Port = 0;  // as bound: the system's pick for port 0
    std::string Shown;  // the address as text
};

// Non-blocking, close-on-exec sockets; none when no address could be bound.
// who: the server's name in the log lines ("NUT", "HTTP"). backlog: the
// connections the kernel holds before the server takes them; past it a
// newcomer's handshake is not answered (it tries again later) rather than
// queued behind a flood.
std::vector<TListenSocket> ListenOn(const std::vector<std::string>& hosts, int port,
                                    const std::string& who, int backlog = SOMAXCONN);
// An address as text ("127.0.0.1", "::1"); "?" for another family.
std::string AddressText(const sockaddr* address);
// A list of settings ("127.0.0.1, ::1") split at commas, blanks dropped.
std::vector<std::string> SplitSettingsList(const std::string& text);
// The section's Listen: its list, or the fallback when it has none (an
// empty list is logged as a value that does not parse). An entry that is
// neither an address nor a name that resolves (ResolveListenEntry) is an
// error naming it, and left out: the server listens on the others, or,
// when none is left, nowhere.
class TSettingsSection;
std::vector<std::string> ReadListenSetting(const TSettingsSection& section,
                                           const std::vector<std::string>& fallback);
