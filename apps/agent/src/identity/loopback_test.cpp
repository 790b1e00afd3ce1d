#include "identity/loopback.hpp"

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/spawn.hpp"

namespace identity::loopback {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct Reply {
  int status = 0;
  std::string body;
};

// A browser request to the listener.
Reply get(std::uint16_t port, const std::string& target, const std::string& accept = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!accept.empty()) req.set(bhttp::field::accept_language, accept);
  bhttp::write(socket, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    listener_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void start(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto l = Listener::start(io_, wait);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    listener_->expect_state("the-state");
  }
  std::future<std::optional<CallbackOutcome>> callback() {
    return base::spawn(asio::make_strand(io_), listener_->callback(), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(LoopbackTest, OnlyTheAttemptsOwnStateIsDelivered) {
  start();
  EXPECT_EQ(listener_->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(listener_->port()) + "/callback");
  auto cb = callback();
  // Not ours: a stranger's link, a missing state, another path, a repeated parameter.
  EXPECT_NE(
      get(listener_->port(), "/callback?code=x&state=other").body.find("Sign-in didn’t finish"),
      std::string::npos);
  EXPECT_EQ(get(listener_->port(), "/callback?error=access_denied").status, 200);
  EXPECT_EQ(get(listener_->port(), "/").status, 404);
  EXPECT_EQ(get(listener_->port(), "/favicon.ico").status, 404);
  EXPECT_EQ(get(listener_->port(), "/callback?code=a&code=b&state=the-state").status, 400);
  // Each was answered, so none was delivered; had one been taken all the same, the slot would
  // hold its code rather than the one below.
  EXPECT_EQ(cb.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto browser = std::async(std::launch::async, [&] {
    return get(listener_->port(), "/callback?code=c%2B1+x&state=the-state", "ru-RU,ru;q=0.9");
  });
  auto delivered = cb.get();
  ASSERT_TRUE(delivered.has_value() && delivered->has_value());
  EXPECT_EQ((*delivered)->code, "c+1 x");
  listener_->send_page(ResultPage::SignedIn);
  const Reply page = browser.get();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Вы вошли в Vantrel Ruridu</title>"), std::string::npos);
  // A reload after success: the slot is used up.
  EXPECT_NE(get(listener_->port(), "/callback?code=c&state=the-state", "pl")
                .body.find("Logowanie nie zostało dokończone"),
            std::string::npos);
}

TEST_F(LoopbackTest, ProviderErrorsEndTheAttemptWithTheirPage) {
  start();
  auto cb = callback();
  const Reply page =
      get(listener_->port(),
          "/callback?error=access_denied&error_description=no+thanks&code=c&state=the-state");
  EXPECT_NE(page.body.find("Sign-in cancelled"), std::string::npos);
  auto delivered = cb.get();
  ASSERT_TRUE(delivered.has_value() && !delivered->has_value());
  EXPECT_EQ(delivered->error().text(),
            "sign-in was declined in the browser: access_denied: no thanks");
}

TEST_F(LoopbackTest, SlowFlowShowsFinishingAndStoppingClosesTheCallback) {
  start(std::chrono::milliseconds(100));
  auto cb = callback();
  auto browser = std::async(std::launch::async, [&] {
    return get(listener_->port(), "/callback?code=c&state=the-state", "AR-EG");
  });
  ASSERT_TRUE(cb.get().has_value());
  const Reply page = browser.get();
  EXPECT_NE(page.body.find("جارٍ إكمال تسجيل الدخول"), std::string::npos);
  EXPECT_NE(page.body.find("dir=\"rtl\""), std::string::npos);

  auto other = Listener::start(io_);
  ASSERT_TRUE(other.has_value());
  auto pending = base::spawn(asio::make_strand(io_), (*other)->callback(), asio::use_future);
  (*other)->stop();
  EXPECT_FALSE(pending.get().has_value());
}

TEST(LoopbackPage, LanguageChoice) {
  struct Case {
    std::optional<std::string_view> header;
    Language lang;
  } cases[] = {
      {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", Language::Ru},
      {"de-DE,de;q=0.9,pl;q=0.8", Language::Pl},
      {"en;q=0.1, ar;q=0.9", Language::En},
      {"AR-EG", Language::Ar},
      {"zh-CN,zh", Language::En},
      {"pl_PL", Language::En},
      {"ru\xc3\xa9", Language::En},
      {std::nullopt, Language::En},
  };
  for (const auto& c : cases) EXPECT_EQ(page_language(c.header), c.lang) << c.header.value_or("-");
}

TEST(LoopbackPage, Template) {
  const std::string page = render_page(Language::En, ResultPage::Failed);
  EXPECT_TRUE(page.starts_with(
      "<!doctype html>\n<html lang=\"en\" dir=\"ltr\">\n<head>\n"
      "  <meta charset=\"utf-8\">\n  <title>Sign-in didn\u2019t finish</title>\n"));
  EXPECT_TRUE(
      page.ends_with("    <p>Return to Vantrel Ruridu: it shows what went wrong and lets you "
                     "try again.</p>\n  </div>\n</body>\n</html>"));
  EXPECT_NE(page.find("\n           display: flex;"), std::string::npos);
}

}  // namespace
}  // namespace identity::loopback
