// How a printf-style argument of the library travels through a C variadic call.
#pragma once

#include <cstddef>
#include <type_traits>

class CStringA;

namespace tw::platform {

// How a Format argument travels through the C variadic call: a CStringA as its text, an array as a
// pointer, anything else as it is (which must be a type printf can take).
const char* FormatArg(const CStringA& s);
template <class T, size_t N>
const T* FormatArg(const T (&a)[N]) {
  return a;
}
template <class T>
T FormatArg(const T& v) {
  static_assert(std::is_trivially_copyable_v<T>, "only printf-compatible values can be formatted");
  return v;
}

}  // namespace tw::platform
