#include "support/ListenSockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/SettingsSection.h"
#include "support/SettingsValues.h"

namespace {

uint16_t PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A listening socket on one address; -1 with the reason logged.
int Listen(const addrinfo& a, const std::string& shown, int port, const std::string& who,
           int backlog) {
    const auto refuse = [&](int error) {
        LogWarning(who + ": cannot listen on " + shown + " port " + std::to_string(port) + ": " +
                   SystemErrorText(error));
        return -1;
    };
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return refuse(errno);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "::" serves IPv6 alone, so that "0.0.0.0,::" can listen on both.
    if (a.ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int bound = bind(fd, a.ai_addr, a.ai_addrlen);
    if (bound != 0 && errno == EADDRNOTAVAIL) {
        // At boot a network's address often comes after the service: the
        // kernel lets the listener wait for it (free bind), and connections
        // come once the address is up.
        setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
        bound = bind(fd, a.ai_addr, a.ai_addrlen);
        if (bound == 0)
            LogWarning(who + ": " + shown + " is not an address of this machine (yet): listening " +
                       "on it for when it comes up");
    }
    if (bound != 0 || listen(fd, backlog) != 0) {
        const int error = errno;
        close(fd);
        return refuse(error);
    }
    return fd;
}

}  // namespace

std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

std::vector<TListenSocket> ListenOn(const std::vector<std::string>& hosts, int port,
                                    const std::string& who, int backlog) {
    std::vector<TListenSocket> sockets;
    for (const std::string& host : hosts) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            error != 0) {
            LogWarning(who + ": cannot listen on " + host + " port " + service + ": " +
                       LocaleToCp1251(gai_strerror(error)));
            continue;
        }
        for (const addrinfo* a = found; a; a = a->ai_next) {
            const std::string shown = AddressText(a->ai_addr);
            const int fd = Listen(*a, shown, port, who, backlog);
            if (fd < 0) continue;
            sockets.push_back({fd, PortOf(fd), shown});
            LogAdd(who + ": listening on " + shown + " port " +
                   std::to_string(sockets.back().Port));
        }
        freeaddrinfo(found);
    }
    return sockets;
}

std::vector<std::string> SplitSettingsList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text + ",") {
        if (c == ',') {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else if (c != ' ' && c != '\t') {
            item += c;
        }
    }
    return items;
}

std::vector<std::string> ReadListenSetting(const TSettingsSection& section,
                                           const std::vector<std::string>& fallback) {
    if (!section.Has("Listen")) return fallback;
    const std::vector<std::string> listen = SplitSettingsList(section.String("Listen", ""));
    if (!listen.empty()) {
        // An entry that stands for no address is the administrator's typo:
        // an error naming it, and the others are served.
        std::vector<std::string> usable;
        for (const std::string& entry : listen) {
            if (const std::string problem = ResolveListenEntry(entry).Problem; problem.empty())
                usable.push_back(entry);
            else
                LogError(Utf8ToCp1251("Настройки [") + section.Name() +
                         "] Listen: " + OutsideTextForLog(entry) + ": " + problem +
                         Utf8ToCp1251("; на нём сервер не слушает"));
        }
        return usable;
    }
    std::string shown;
    for (const std::string& address : fallback) shown += (shown.empty() ? "" : ",") + address;
    section.Refuse("Listen", Utf8ToCp1251("нужен список адресов через запятую"), shown);
    return fallback;
}
