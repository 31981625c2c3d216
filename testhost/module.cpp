// module.cpp - loading the module as the host does and calling its entry points.
#include <stdexcept>

#include "testhost/engine.h"

namespace testhost {

namespace {

template <class Function>
Function entryPoint(void* address) {
    return reinterpret_cast<Function>(address);
}

}  // namespace

Module::Module(const std::string& path) {
    std::string error;
    handle = openLibrary(path, error);
    if (handle == nullptr) throw std::runtime_error("cannot load " + path + ": " + error);
    void* link = librarySymbol(handle, "V2Link");
    void* unlink = librarySymbol(handle, "V2Unlink");
    // The destructor does not run when the constructor throws, so the library is closed here
    // before raising.
    if (link == nullptr || unlink == nullptr) {
        closeLibrary(handle);
        throw std::runtime_error(path + " does not export V2Link and V2Unlink");
    }
    // decltype keeps these casts in step with the HOST_STDCALL pointer types declared for
    // linkEntry and unlinkEntry.
    linkEntry = entryPoint<decltype(linkEntry)>(link);
    unlinkEntry = entryPoint<decltype(unlinkEntry)>(unlink);
}

Module::~Module() { closeLibrary(handle); }

std::int32_t Module::link(FunctionExporter* exporter) { return linkEntry(exporter); }

std::int32_t Module::unlink() { return unlinkEntry(); }

void* Module::symbol(const char* name) const { return librarySymbol(handle, name); }

bool Module::contains(const void* address) const {
    // linkEntry's address stands for the module's image: true only when address lies in the same
    // loaded image as V2Link.
    return sameImage(reinterpret_cast<const void*>(linkEntry), address);
}

}  // namespace testhost
