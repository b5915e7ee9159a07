// The platform header leaves the native socket names alone: a standard or third-party header that
// uses them (Boost.Asio here) still compiles after it, and the Windows forms keep their own names.
#include "platform/Platform.h"

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

static_assert(std::is_same_v<decltype(::socket(0, 0, 0)), int>, "socket is the native call");
static_assert(std::is_same_v<decltype(WSASocket(0, 0, 0, nullptr, 0, 0)), SOCKET>);

TEST(NativeNames, ThirdPartyHeaderCompilesAndBothFormsWork) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket native(io);
  boost::system::error_code ec;
  native.open(boost::asio::ip::tcp::v4(), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(boost::asio::ip::make_address("127.0.0.1").is_loopback());

  in_addr a{};
  EXPECT_EQ(InetPtonA(AF_INET, "127.0.0.1", &a), 1);
  EXPECT_EQ(InetPtonA(99, "127.0.0.1", &a), -1);  // the Windows form: WSAEAFNOSUPPORT
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  SOCKET s = WSASocket(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
}

}  // namespace
