// registrants.cpp - the three phase lists and the entry points V2Link and V2Unlink.
//
// Neither entry point catches anything: a host exception raised by a registrant
// passes out to the host, and the registrants after it do not run. Each runs inside
// an entry frame, which releases what the module held should that exception skip
// the module's destructors.
#include "host/registrants.h"

#include "host/entry_frame.h"
#include "host/host_import.h"

// Zero-initialised before any constructor runs, so registrants in any file may join.
ncbAutoRegister* registrantLists[kRegistrantPhaseCount] = {};

ncbAutoRegister::ncbAutoRegister(int phase) noexcept : next(registrantLists[phase]) {
    registrantLists[phase] = this;
}

ncbCallbackAutoRegister::ncbCallbackAutoRegister(int phase, Callback onRegister, Callback onUnregister) noexcept
    : ncbAutoRegister(phase), registerFunction(onRegister), unregisterFunction(onUnregister) {}

void ncbCallbackAutoRegister::Register() {
    if (registerFunction != nullptr) registerFunction();
}

void ncbCallbackAutoRegister::Unregister() {
    if (unregisterFunction != nullptr) unregisterFunction();
}

namespace {

template <class Operation>
void runEveryPhase(Operation operation) {
    for (ncbAutoRegister* head : registrantLists) {
        for (ncbAutoRegister* registrant = head; registrant != nullptr;) {
            operation(*registrant);
            // Read the link only now: the operation has returned.
            registrant = registrant->next;
        }
    }
}

}  // namespace

extern "C" std::int32_t HOST_STDCALL V2Link(FunctionExporter* exporter) {
    ncbEntryFrame frame;
    // Stored before any registrant runs: their host calls resolve through it.
    hostExporter = exporter;
    runEveryPhase([](ncbAutoRegister& registrant) { registrant.Register(); });
    return 0;
}

// Unlink walks the phases 0, 1, 2 as link does, not reversed: the method goes
// before the property objects it reads. The exporter and the resolved addresses stay.
extern "C" std::int32_t HOST_STDCALL V2Unlink() {
    ncbEntryFrame frame;
    runEveryPhase([](ncbAutoRegister& registrant) { registrant.Unregister(); });
    return 0;
}
