// Whether an optional collaborator is really there. A smart pointer, raw pointer, function or
// optional can be set up as a value and still hold nothing; such a collaborator is absent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kestovan::nilutil {

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T, typename D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsFunction : std::false_type {};
template <typename S>
struct IsFunction<std::function<S>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// True for a null smart pointer, a null typed pointer (object, function or member pointer), an
// empty std::function, an empty optional and nullptr. Every other value (numbers, strings,
// structures, containers, booleans) is never null, and neither is an untyped void pointer: it
// names memory, not a collaborator.
template <typename T>
constexpr bool IsNil(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_null_pointer_v<U>) {
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_void_v<std::remove_pointer_t<U>>) {
      return false;
    } else {
      return v == nullptr;
    }
  } else if constexpr (std::is_member_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    return v == nullptr;
  } else if constexpr (detail::IsFunction<U>::value) {
    return !v;
  } else if constexpr (detail::IsOptional<U>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

}  // namespace kestovan::nilutil
