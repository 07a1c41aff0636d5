// Every UPS the monitor watches: one TMonitorState for each, with the
// settings it was made from, in the settings' order (the first is the one
// [comm] describes). The start sequence owns the set; the faces and every
// observer go through it, each over all of its UPS, and tell them apart by
// the name each snapshot carries.
//
// The set is made once per start and holds the same UPS until the end: a
// state found in it stays valid while the set lives. Its members may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/MonitorState.h"
#include "settings/UpsSettings.h"

class TUpsSet {
public:
    // At least one UPS: an empty list gives the first with defaults.
    explicit TUpsSet(std::vector<TUpsSettings> list);
    // One UPS of this name, with the globals' port and scan list (tests, tools).
    static std::unique_ptr<TUpsSet> One(const std::string& name = "ups");
    TUpsSet(const TUpsSet&) = delete;
    TUpsSet& operator=(const TUpsSet&) = delete;

    size_t Size() const { return FEntries.size(); }
    TMonitorState& State(size_t index) { return *FEntries.at(index).State; }
    const TMonitorState& State(size_t index) const { return *FEntries.at(index).State; }
    const TUpsSettings& Settings(size_t index) const { return FEntries.at(index).Settings; }
    // The index of the UPS of this name (as written), or -1.
    int IndexOf(const std::string& name) const;
    TMonitorState* Find(const std::string& name);
    const TMonitorState* Find(const std::string& name) const;
    std::vector<std::string> Names() const;

    // One snapshot of each, in the set's order.
    std::vector<TMonitorSnapshot> Snapshots() const;
    // The sum of their versions: it grows with every change of any of them.
    uint64_t Version() const;

    // `changed` hears every UPS's changes, with the index of the one that
    // changed, on the thread that made it (it must not block). Returns one
    // id for all of them.
    int Subscribe(std::function<void(size_t)> changed);
    void Unsubscribe(int id);

private:
    struct TEntry {
        TUpsSettings Settings;
        std::unique_ptr<TMonitorState> State;
    };
    std::vector<TEntry> FEntries;
    std::mutex FLock;  // guards FSubscriptions and FNextId
    std::vector<std::pair<int, std::vector<int>>> FSubscriptions;  // our id, each state's id
    int FNextId = 1;
};
