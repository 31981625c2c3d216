// registrants_test.cpp - phase lists: link and unlink order, null callbacks, exceptions passing out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_import.h"
#include "host/registrants.h"
#include "testhost/testhost.h"

namespace {

// Shared record of every registrant operation and callback, in call order; SetUp empties it before
// each test.
std::vector<std::string> events;

// Records each operation; may be told to raise the host's exception in one of them.
struct RecordingRegistrant : ncbAutoRegister {
    // The base constructor pushes the registrant onto the front of the list for its phase, as the
    // order test shows.
    RecordingRegistrant(int phase, std::string registrantName)
        : ncbAutoRegister(phase), name(std::move(registrantName)) {}
    void Register() override {
        events.push_back("register " + name);
        // The event is recorded before the throw, so the log still shows the call that raised.
        if (raiseInRegister) throw testhost::ScriptError(testhost::ScriptError::Kind::message, name);
    }
    void Unregister() override {
        events.push_back("unregister " + name);
        if (raiseInUnregister) throw testhost::ScriptError(testhost::ScriptError::Kind::message, name);
    }
    std::string name;
    bool raiseInRegister = false;
    bool raiseInUnregister = false;
};

// The module's own lists are set aside, so that the registrants made by a test are
// the only ones and are gone from the lists when the test ends.
class Registrants : public ::testing::Test {
protected:
    // Registrants built in a test body after this point land on the emptied lists; TearDown puts
    // the module's own heads back over whatever the test left.
    void SetUp() override {
        std::copy(std::begin(registrantLists), std::end(registrantLists), saved);
        std::fill(std::begin(registrantLists), std::end(registrantLists), nullptr);
        events.clear();
    }
    void TearDown() override { std::copy(std::begin(saved), std::end(saved), registrantLists); }

    testhost::Host host;
    ncbAutoRegister* saved[kRegistrantPhaseCount] = {};
};

TEST_F(Registrants, PhasesRunInOrderZeroOneTwoOnLinkAndUnlinkLastConstructedFirst) {
    // Worked order: phase 0 holds d then a, phase 1 holds e then c, and phase 2 holds only b,
    // because each list's head is the newest registrant.
    RecordingRegistrant a(0, "0a"), b(2, "2a"), c(1, "1a"), d(0, "0b"), e(1, "1b");
    EXPECT_EQ(registrantLists[0], &d);
    EXPECT_EQ(d.next, &a);
    EXPECT_EQ(a.next, nullptr);

    EXPECT_EQ(V2Link(host.exporter()), 0);
    // Unlink walks the same phases from 0 upward and each list from its head, just as link does.
    EXPECT_EQ(V2Unlink(), 0);
    // Unlinking does not reverse linking.
    EXPECT_EQ(events, (std::vector<std::string>{"register 0b", "register 0a", "register 1b", "register 1a",
                                                "register 2a", "unregister 0b", "unregister 0a", "unregister 1b",
                                                "unregister 1a", "unregister 2a"}));
}

TEST_F(Registrants, EmptyListsAreSkippedAndLinkStoresTheExporterFirst) {
    struct ExporterProbe : ncbAutoRegister {
        using ncbAutoRegister::ncbAutoRegister;
        void Register() override { seenAtRegister = hostExporter; }
        void Unregister() override { seenAtUnregister = hostExporter; }
        FunctionExporter* seenAtRegister = nullptr;
        FunctionExporter* seenAtUnregister = nullptr;
    } probe(2);
    // Cleared here so that the probe seeing the host's exporter in phase 2 proves V2Link stored it
    // before running any phase; phases 0 and 1 stay empty.
    hostExporter = nullptr;
    EXPECT_EQ(V2Link(host.exporter()), 0);
    EXPECT_EQ(probe.seenAtRegister, host.exporter());
    EXPECT_EQ(V2Unlink(), 0);
    EXPECT_EQ(probe.seenAtUnregister, host.exporter());
    EXPECT_EQ(hostExporter, host.exporter()) << "unlinking leaves the exporter in place";
}

TEST_F(Registrants, NoRegistrantsAtAllStillReturnZero) {
    EXPECT_EQ(V2Link(host.exporter()), 0);
    EXPECT_EQ(V2Unlink(), 0);
    // With no registrants, neither entry point makes any host call.
    EXPECT_TRUE(host.log().empty());
}

void recordRegister() { events.push_back("register function"); }
void recordUnregister() { events.push_back("unregister function"); }

TEST_F(Registrants, CallbackRegistrantCallsOnlyTheFunctionsItHas) {
    // A null callback is skipped rather than called: fetch only registers, release only
    // unregisters, and idle does nothing.
    ncbCallbackAutoRegister fetch(0, &recordRegister, nullptr);
    ncbCallbackAutoRegister release(2, nullptr, &recordUnregister);
    ncbCallbackAutoRegister idle(1, nullptr, nullptr);
    EXPECT_EQ(V2Link(host.exporter()), 0);
    EXPECT_EQ(events, std::vector<std::string>{"register function"});
    EXPECT_EQ(V2Unlink(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"register function", "unregister function"}));
}

TEST_F(Registrants, HostExceptionInARegistrantPassesOutAndStopsTheRest) {
    // Phase 0 runs raising (0b) before first (0a) because it was built later, so its throw keeps
    // 0a and 1a from running.
    RecordingRegistrant first(0, "0a"), raising(0, "0b"), later(1, "1a");
    raising.raiseInRegister = true;
    raising.raiseInUnregister = true;

    EXPECT_THROW(V2Link(host.exporter()), testhost::ScriptError);
    EXPECT_EQ(events, std::vector<std::string>{"register 0b"});

    events.clear();
    EXPECT_THROW(V2Unlink(), testhost::ScriptError);
    EXPECT_EQ(events, std::vector<std::string>{"unregister 0b"});

    // Nothing is undone or remembered: a later link runs every registrant again.
    raising.raiseInRegister = false;
    events.clear();
    // raiseInUnregister stays set, but only link runs here, so nothing raises.
    EXPECT_EQ(V2Link(host.exporter()), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"register 0b", "register 0a", "register 1a"}));
}

TEST_F(Registrants, TheNextLinkIsReadAfterTheOperationReturns) {
    RecordingRegistrant appended(1, "appended");
    struct Redirecting : ncbAutoRegister {
        Redirecting(int phase, ncbAutoRegister* target) : ncbAutoRegister(phase), redirectTo(target) {}
        void Register() override {
            events.push_back("register redirecting");
            // The loop reads next only after Register returns, so phase 0 goes on into appended;
            // appended's next is null, which ends phase 0 there, and phase 1 then runs appended a
            // second time.
            next = redirectTo;
        }
        void Unregister() override {}
        ncbAutoRegister* redirectTo;
    } redirecting(0, &appended);

    EXPECT_EQ(V2Link(host.exporter()), 0);
    // Phase 0 follows the link its registrant wrote; phase 1 then runs as always.
    EXPECT_EQ(events, (std::vector<std::string>{"register redirecting", "register appended", "register appended"}));
}

}  // namespace
