// A shared library loaded when it is first needed rather than when the
// program starts. The dynamic loader maps, relocates and initialises every
// library a program is linked with before main; for libraries used only by
// work that comes later (the updater's HTTP client and unpacker: libcurl with
// its TLS and directory libraries, libarchive with its compressors) that is
// time every start pays for nothing. Their headers still give the types, so
// each function keeps its exact signature:
//
//   decltype(&curl_easy_init) easy_init;
//   TRY(library.bind(easy_init, "curl_easy_init"));
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarvix::base {

class LateLibrary {
 public:
  // Loads the library by its soname (libcurl.so.4), as the dynamic loader
  // would have at start: the same search path, all symbols bound at once.
  // The library stays loaded for the rest of the process.
  static Result<LateLibrary> open(const std::string& soname);

  template <class Function>
  Result<void> bind(Function*& function, const char* name) const {
    function = reinterpret_cast<Function*>(TRY(symbol(name)));
    return {};
  }

  const std::string& soname() const { return m_soname; }

 private:
  LateLibrary(void* handle, std::string soname) : m_handle(handle), m_soname(std::move(soname)) {}
  Result<void*> symbol(const char* name) const;

  void* m_handle;
  std::string m_soname;
};

}  // namespace tarvix::base
