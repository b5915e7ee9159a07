// Compile-time checks of the layout that the pull, pack and ARQ factories rely on: a component with
// a mix-in interface is used by applications as a DualInterface<mix-in, transport interface>.
#pragma once

#include <type_traits>

#include "Tarnwell.h"

namespace tw {

// Layout of a DualInterface: both interfaces carry no data (just a table pointer), neither derives
// from the other, and the pair is exactly two table pointers, so First sits at the object's address
// and Second at the next pointer.
template <class First, class Second>
inline constexpr bool DualInterfaceLayoutOK =
    std::is_polymorphic_v<First>&& std::is_polymorphic_v<Second> && sizeof(First) == sizeof(void*) &&
    sizeof(Second) == sizeof(void*) && !std::is_base_of_v<First, Second> && !std::is_base_of_v<Second, First> &&
    std::has_virtual_destructor_v<First> && std::has_virtual_destructor_v<Second> &&
    sizeof(DualInterface<First, Second>) == 2 * sizeof(void*);

static_assert(DualInterfaceLayoutOK<IPullSocket, ITcpServer>);
static_assert(DualInterfaceLayoutOK<IPackSocket, ITcpServer>);
static_assert(DualInterfaceLayoutOK<IPullSocket, ITcpAgent>);
static_assert(DualInterfaceLayoutOK<IPackSocket, ITcpAgent>);
static_assert(DualInterfaceLayoutOK<IPullClient, ITcpClient>);
static_assert(DualInterfaceLayoutOK<IPackClient, ITcpClient>);
static_assert(DualInterfaceLayoutOK<IArqSocket, IUdpServer>);
static_assert(DualInterfaceLayoutOK<IArqClient, IUdpClient>);

// For a component class: the mix-in is its first base and the transport interface its second, so
// the class is laid out as DualInterface<First, Second> followed by the class's own data. A class
// that puts anything before the mix-in breaks this (checked where the class is defined, with
// TW_ASSERT_DUAL_LAYOUT, and at run time by the tests).
#if defined(__GNUC__) && !defined(__clang__)
// The base order itself is read from the compiler's list of direct bases (in declaration order). A
// polymorphic class's first base sits at its address, so the mix-in is found by following first bases
// down from the class; the base declared right after the mix-in must then hold the transport
// interface at its own address, which the mix-in's one table pointer puts at the next pointer.
template <class... Bases>
struct BaseList {};
template <class C>
struct DirectBasesOf {
  typedef BaseList<__direct_bases(C)...> type;
};
template <class C>
using DirectBases = typename DirectBasesOf<C>::type;

// I is C itself or reached from C through first bases only.
template <class C, class I, class Bases = DirectBases<C>>
struct AtAddress : std::bool_constant<std::is_same_v<C, I>> {};
template <class C, class I, class B1, class... Rest>
struct AtAddress<C, I, BaseList<B1, Rest...>> : std::bool_constant<std::is_same_v<C, I> || AtAddress<B1, I>::value> {};

template <class Second, class... Rest>
struct SecondAtNext : std::false_type {};
template <class Second, class B2, class... Rest>
struct SecondAtNext<Second, B2, Rest...> : AtAddress<B2, Second> {};

// Following first bases from C reaches a class whose first base is First and whose next base holds
// Second at its address.
template <class C, class First, class Second, class Bases = DirectBases<C>>
struct MixInThenTransport : std::false_type {};
template <class C, class First, class Second, class B1, class... Rest>
struct MixInThenTransport<C, First, Second, BaseList<B1, Rest...>>
    : std::bool_constant<std::is_same_v<B1, First> ? SecondAtNext<Second, Rest...>::value
                                                   : MixInThenTransport<B1, First, Second>::value> {};

template <class Class, class First, class Second>
inline constexpr bool BaseOrderOK = MixInThenTransport<Class, First, Second>::value;
#else
// Without the compiler's base list only the run-time checks of the tests see the order.
template <class Class, class First, class Second>
inline constexpr bool BaseOrderOK = true;
#endif

template <class Class, class First, class Second>
inline constexpr bool ComponentBasesOK = DualInterfaceLayoutOK<First, Second>&& std::is_base_of_v<First, Class>&&
    std::is_base_of_v<Second, Class>&& std::is_polymorphic_v<Class>&& BaseOrderOK<Class, First, Second>;
#define TW_ASSERT_DUAL_LAYOUT(Class, First, Second)         \
  static_assert(tw::ComponentBasesOK<Class, First, Second>, \
                #Class " must derive from " #First " first and " #Second " second")

}  // namespace tw
