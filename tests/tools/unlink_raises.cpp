// unlink_raises.cpp - one registrant more for a test build of the module: its unlink raises a host exception.
#include "host/host_import.h"
#include "host/registrants.h"

namespace {

void refuseUnlink() { TVPThrowExceptionMessage(u"unlink refused"); }

ncbCallbackAutoRegister unlinkRaises(2, nullptr, refuseUnlink);

}  // namespace
