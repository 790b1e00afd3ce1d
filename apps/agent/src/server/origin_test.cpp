#include "server/origin.hpp"

#include <string>

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(RpcOrigin, WhatAWebPageCanSendIsRefusedUnlessItIsServedFromLoopback) {
  EXPECT_TRUE(origin_allowed(std::nullopt));
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:5173", true},
      {"https://127.0.0.1:443", true},
      {"http://127.1.2.3:80", true},
      {"http://localhost", true},
      {"http://LOCALHOST:3000", true},
      {"HTTPS://localhost:8443", true},
      {"http://[::1]", true},
      {"https://[::1]:9000", true},
      // Names under .localhost are loopback too.
      {"http://ui.localhost", true},
      {"https://a.b-c.localhost:8443", true},
      {"HTTP://UI.LOCALHOST:5173", true},
      // Web sites, also those dressed as loopback.
      {"http://attacker.example", false},
      {"https://attacker.example:443", false},
      {"http://localhost.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://127.0.0.1@attacker.example", false},
      {"http://attacker.example#127.0.0.1", false},
      {"http://192.0.2.10", false},
      {"http://0.0.0.0", false},
      {"http://[::2]", false},
      {"http://[::1].attacker.example", false},
      {"http://ui.localhost.attacker.example", false},
      {"http://.localhost", false},
      {"http://ui..localhost", false},
      {"http://ui_x.localhost", false},
      // Not the form of an origin.
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80:80", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.0.0.01", false},
      {"127.0.0.1", false},
      {"", false},
      {"://localhost", false},
      {"1app://localhost", false},
      // Opaque: a sandboxed frame, a data: page, a local file in a browser.
      {"null", false},
      {"NULL", false},
      // No web page's: the pages of an application's web view, an extension.
      {"app://localhost", true},
      {"file://", true},
      {"webview://localhost", true},
      {"vantrel-ui+app://main", true},
      {"ws://127.0.0.1", true},
      {"chrome-extension://abcdef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << c.origin;
}

}  // namespace
}  // namespace server
