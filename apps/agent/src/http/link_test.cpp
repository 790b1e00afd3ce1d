#include "http/link.hpp"

#include <gtest/gtest.h>

namespace {

// Each link as a browser's address bar reads it; "-" where it reads no URL at all.
TEST(Link, ReadAsABrowserReadsIt) {
  struct Case {
    std::string_view text;
    std::string_view url;
  };
  const Case cases[] = {
      // Text a person copies: letters outside ASCII, spaces, blanks around it.
      {"https://host/files/модель.stl",
       "https://host/files/%D0%BC%D0%BE%D0%B4%D0%B5%D0%BB%D1%8C.stl"},
      {"https://host/files/a b.stl?q=x y#part 2", "https://host/files/a%20b.stl?q=x%20y#part%202"},
      {"  \thttps://host/a.stl \n", "https://host/a.stl"},
      {"https://ho\nst/a\t.stl", "https://host/a.stl"},
      {"https://host/a%20b.stl", "https://host/a%20b.stl"},
      {"https://host/100%.stl", "https://host/100%25.stl"},
      {"https://host/a|b^c.stl", "https://host/a%7Cb%5Ec.stl"},
      {"https://host/?it's", "https://host/?it%27s"},
      // Scheme and host in lower case, hosts in other scripts in their ASCII form.
      {"HTTPS://Host.Example/A.stl", "https://host.example/A.stl"},
      {"https://модели.example/x.stl", "https://xn--d1acjlcm.example/x.stl"},
      {"https://ho%73t/", "https://host/"},
      // Ports: the default one and an empty one go; others stay.
      {"https://host:443/x", "https://host/x"},
      {"https://host:0443/x", "https://host/x"},
      {"http://host:80/x", "http://host/x"},
      {"https://host:/x", "https://host/x"},
      {"https://host:8443/x", "https://host:8443/x"},
      // Credentials: an empty user name is none, others are kept (and encoded).
      {"https://@host/", "https://host/"},
      {"https://:@host/", "https://host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://u:p@host/", "https://u:p@host/"},
      {"https://a@b@host/", "https://a%40b@host/"},
      // "\" is "/" in these schemes; missing or extra slashes after the scheme do not matter.
      {"https://host\\x", "https://host/x"},
      {"https:\\\\host\\a\\b.stl", "https://host/a/b.stl"},
      {"https:host/x", "https://host/x"},
      {"https:////host/x", "https://host/x"},
      {"https://host", "https://host/"},
      {"https://host?q", "https://host/?q"},
      // Dot segments.
      {"https://host/a/./b/../c.stl", "https://host/a/c.stl"},
      {"https://host/a/%2e%2E/b", "https://host/b"},
      {"https://host/a/..", "https://host/"},
      {"https://host/../../x", "https://host/x"},
      // Number hosts are IPv4 addresses; IPv6 is written in its short form.
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://0x7f.0.0.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"https://host.example./", "https://host.example./"},
      // Other schemes keep their shape.
      {"mailto:someone@host", "mailto:someone@host"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc/passwd", "file:///etc/passwd"},
      // Not URLs.
      {"not a link", "-"},
      {"/files/a.stl", "-"},
      {"", "-"},
      {"1https://host/", "-"},
      {"https://", "-"},
      {"https:///", "-"},
      {"https://user@/x", "-"},
      {"https://host:x/", "-"},
      {"https://host:65536/", "-"},
      {"https://ho st/", "-"},
      {"https://ho%20st/", "-"},
      {"https://ho<st/", "-"},
      {"https://1.2.3.4.5/", "-"},
      {"https://256.0.0.1/", "-"},
      {"https://[::1/", "-"},
      {"https://[zz::1]/", "-"},
  };
  for (const auto& c : cases) {
    const auto url = http::parse_link(c.text);
    EXPECT_EQ(url ? std::string(url->buffer()) : std::string("-"), c.url) << c.text;
  }
}

}  // namespace
