// One name for "a value or an error" across compilers: libstdc++ 12 offers
// std::expected only to compilers with full C++20 concepts, which rules out
// clang 14 (used for libFuzzer builds); there tl::expected stands in.
// Use only the subset both share: has_value(), operator bool, operator*,
// operator->, value(), error(), and construction from utils::Failure(e).
#pragma once

#include <utility>

#if defined(__cpp_concepts) && __cpp_concepts >= 202002L && __has_include(<expected>)
#include <expected>
#if defined(__cpp_lib_expected)
#define PLEXORA_STD_EXPECTED 1
#endif
#endif

#if !defined(PLEXORA_STD_EXPECTED)
#include <tl/expected.hpp>
#endif

namespace quic::utils {

#if defined(PLEXORA_STD_EXPECTED)
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
#else
template <class T, class E>
using Expected = tl::expected<T, E>;
template <class E>
using Unexpected = tl::unexpected<E>;
#endif

// Failure(e) is the error side of an Expected: `return utils::Failure(err);`
template <class E>
[[nodiscard]] constexpr Unexpected<std::decay_t<E>> Failure(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace quic::utils
