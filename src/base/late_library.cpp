/*
 * Wraps dlopen and dlsym so that loader failures come back as Result errors; dlclose is not
 * called, so bound addresses stay valid.
 */
#include "base/late_library.hpp"

#include <dlfcn.h>

namespace tarvix::base {

Result<LateLibrary> LateLibrary::open(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("could not load " + soname + ": " + (why ? why : "unknown error"));
  }
  return LateLibrary(handle, soname);
}

Result<void*> LateLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(m_handle, name);
  // Null counts as failure, which suits functions.
  if (!address) return fail(m_soname + " has no function " + name);
  return address;
}

}  // namespace tarvix::base
