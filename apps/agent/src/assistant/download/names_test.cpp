/*
 * Pins the results of the link, name and sniffing functions with fixed inputs, mostly as tables
 * whose loops print the link, status or row number on failure. LinkNames follows a link to its
 * label, its stem and the stored file name. LinkChecks covers which links may be fetched, which
 * responses count as blocked, which peer addresses are refused and how a failure is recorded.
 * Sniff feeds hand-built zip and STL bytes through sniff_kind. The tests share no state, so they
 * can run in any order.
 */
#include "assistant/download/names.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "assistant/download/link.hpp"
#include "assistant/download/sniff.hpp"
#include "base/utf8.hpp"

namespace assistant::download {
namespace {

// The returned view points into the caller's characters and owns nothing, so the text must outlive
// it. The callers here pass string literals or views of them, which last for the whole program.
boost::urls::url_view url_of(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Each letter takes two bytes in UTF-8, so 200 letters make 400 bytes.
std::string cyrillic(std::size_t letters) {
  std::string out;
  for (std::size_t i = 0; i < letters; ++i) out += "д";
  return out;
}

TEST(LinkNames, LabelsAndStems) {
  struct Case {
    std::string_view url;
    std::string label;
    std::string stem;
  };
  // The label is cleaned for display while the stem keeps the decoded text, hence the different
  // columns. A link without a path segment is labelled by its host and has an empty stem. A model
  // extension is cut from the stem in any letter case, but .tar stays. The byte %FF is not valid
  // UTF-8, so the stem holds U+FFFD and the label an underscore.
  const Case cases[] = {
      {"https://h.example/a/b/part.stl", "part.stl", "part"},
      {"https://h.example/a/dir/", "dir", "dir"},
      {"https://h.example", "h.example", ""},
      {"https://h.example/", "h.example", ""},
      {"https://h.example/my%20box.STL?x=1#f", "my box.STL", "my box"},
      {"https://h.example/archive.tar", "archive.tar", "archive.tar"},
      {"https://h.example/...%20.", "model", "... ."},
      {"https://h.example/a%3Fb*c:d%22e.stl", "a_b_c_d_e.stl", "a?b*c:d\"e"},
      {"https://h.example/%D0%B4%D0%BE%D0%BC.stl", "дом.stl", "дом"},
      {"https://h.example/%FF.stl", "_.stl", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_label(url_of(c.url)), c.label) << c.url;
    EXPECT_EQ(file_stem(url_of(c.url)), c.stem) << c.url;
  }
}

TEST(LinkNames, CleanNameCutsAndTrims) {
  EXPECT_EQ(clean_name(std::string(300, 'a'), 255), std::string(255, 'a'));
  // The cut comes before the trim: the first 255 characters are 254 letters and a space, then the
  // space goes, so the result ends one short of the limit.
  EXPECT_EQ(clean_name(std::string(254, 'a') + " .b", 255), std::string(254, 'a'));
  EXPECT_EQ(clean_name("", 255), "model");
  EXPECT_EQ(clean_name(" . ", 255), "model");
  // Letters and digits outside ASCII are kept, not replaced by underscores.
  EXPECT_EQ(clean_name("Ω٣x", 255), "Ω٣x");
}

TEST(LinkNames, SafeStemAvoidsDeviceNames) {
  // The part before the first dot decides, in any letter case, and the underscore goes right after
  // it: aux.tar turns into aux_.tar. A space before the dot does not hide the name, and a
  // superscript digit counts like a plain one. COM10 and console pass because the whole part has
  // to match.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CON", "CON_"},   {"aux.tar", "aux_.tar"},   {"com1", "com1_"},      {"COM10", "COM10"},
      {"LPT²", "LPT²_"}, {"NUL .txt", "NUL _.txt"}, {"console", "console"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_stem(in, 255), out) << in;
  // 300 letters under a limit of 250 come back as 249, which leaves room for the underscore a
  // device name gets.
  EXPECT_EQ(base::count_code_points(safe_stem(std::string(300, 'x'), 250)), 249u);
}

TEST(LinkNames, StoredNamesFitOneFileName) {
  // 200 two-byte letters: the character count fits, the bytes would not.
  const std::string name = stored_file_name(cyrillic(200), "stl");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".stl"));
  EXPECT_EQ(base::utf8_lossy(name), name);  // cut between letters, never inside one
  // 125 letters take 250 bytes and the extension with its dot four more, 254 in all; one more
  // letter would make 256 and pass the limit of 255.
  EXPECT_EQ(name, cyrillic(125) + ".stl");
  EXPECT_EQ(stored_file_name("part", "step"), "part.step");
  // A link that is only a host has an empty stem, so this fallback is what its download is stored
  // under.
  EXPECT_EQ(stored_file_name("", "stl"), "model.stl");
}

TEST(LinkNames, NamingUrlAndExtensions) {
  auto requested = url_of("https://h.example/r/one");
  EXPECT_EQ(naming_url(requested, url_of("https://h.example/files/part.stl")).buffer(),
            "https://h.example/files/part.stl");
  // The response's last segment has no model extension, so the requested link gives the name,
  // although it has no extension either.
  EXPECT_EQ(naming_url(requested, url_of("https://h.example/page")).buffer(), requested.buffer());
  EXPECT_TRUE(has_extension(url_of("https://h.example/KIT.3MF"), "3mf"));
  // Something must stand before the dot: a segment that is nothing but the extension does not
  // count as having it.
  EXPECT_FALSE(has_extension(url_of("https://h.example/.3mf"), "3mf"));
  EXPECT_FALSE(has_extension(url_of("https://h.example/kit.3mfx"), "3mf"));
}

TEST(LinkNames, DisplayPath) {
  EXPECT_EQ(display_path("box", "/tmp/box", "/tmp/box/parts/sub/lid.stl"), "box/parts/sub/lid.stl");
  EXPECT_EQ(display_path("box", "/tmp/box/", "/tmp/box/b.stl"), "box/b.stl");
  // The path is not below this root, so all of it follows the name, with a single slash between
  // them although the path brings its own.
  EXPECT_EQ(display_path("box", "/tmp/boxer", "/tmp/box/b.stl"), "box/tmp/box/b.stl");
}

TEST(LinkChecks, ClassifyAndCheck) {
  using Kind = LinkError::Kind;
  // An error means the link must not be fetched, an empty result that it may be. The flag admits
  // plain http.
  EXPECT_EQ(check_url(url_of("ftp://h.example/a.stl"), false)->kind(), Kind::NotHttps);
  EXPECT_EQ(check_url(url_of("file:///a.stl"), false)->kind(), Kind::NotHttps);
  EXPECT_EQ(check_url(url_of("http://h.example/a.stl"), false)->kind(), Kind::NotHttps);
  EXPECT_FALSE(check_url(url_of("http://h.example/a.stl"), true));
  EXPECT_EQ(check_url(url_of("https://www.printables.com/m/1"), false)->kind(), Kind::Blocked);
  // The result is an optional whose value here is 0, so a caller has to ask whether it holds
  // something, not whether the number is nonzero. A trailing dot and a subdomain still match;
  // notthingiverse does not, since a match has to begin at a dot or at the start of the host.
  EXPECT_EQ(known_site(url_of("https://thingiverse.com./thing")), 0);
  EXPECT_EQ(known_site(url_of("https://cdn.thingiverse.com/x.stl")), 0);
  EXPECT_FALSE(known_site(url_of("https://notthingiverse.com/x.stl")));
  EXPECT_TRUE(std::holds_alternative<LinkClass::Other>(
      classify_link(url_of("https://h.example/page.html"), false).value));
  EXPECT_TRUE(std::holds_alternative<LinkClass::Other>(
      classify_link(url_of("https://h.example/"), false).value));
  EXPECT_TRUE(std::holds_alternative<LinkClass::Other>(
      classify_link(url_of("https://h.example/r/one?x=1"), false).value));
  // The query is not part of the last segment, so the extension is found in front of it.
  EXPECT_TRUE(std::holds_alternative<LinkClass::ModelLink>(
      classify_link(url_of("https://h.example/r/one.stl?x=1"), false).value));
  EXPECT_TRUE(std::holds_alternative<LinkClass::ModelLink>(
      classify_link(url_of("https://h.example/PART.STL"), false).value));
  // The known site wins over the extension, so even a link ending in .stl is not a ModelLink
  // there.
  EXPECT_TRUE(std::holds_alternative<LinkClass::KnownSite>(
      classify_link(url_of("https://cults3d.com/a.stl"), false).value));
  EXPECT_TRUE(std::holds_alternative<LinkClass::Other>(
      classify_link(url_of("http://h.example/a.stl"), false).value));
}

// A scheme is the same scheme in any letter case.
TEST(LinkChecks, SchemesCompareWithoutCase) {
  for (const char* link : {"HTTPS://h.example/x.stl", "Https://h.example/x.stl"}) {
    EXPECT_FALSE(check_url(url_of(link), false)) << link;
    EXPECT_TRUE(
        std::holds_alternative<LinkClass::ModelLink>(classify_link(url_of(link), false).value))
        << link;
  }
  EXPECT_EQ(check_url(url_of("HTTP://h.example/x.stl"), false)->kind(), LinkError::Kind::NotHttps);
  EXPECT_FALSE(check_url(url_of("HTTP://h.example/x.stl"), true));
  EXPECT_TRUE(std::holds_alternative<LinkClass::KnownSite>(
      classify_link(url_of("HTTPS://cults3d.com/a.stl"), false).value));
}

TEST(LinkChecks, ResponsesThatBlock) {
  struct Case {
    int status;
    std::optional<std::string> mitigated;
    std::optional<std::string> text;  // nothing: passes
  };
  // The header value must equal the word challenge as a whole, in any letter case: CHALLENGE
  // blocks even with status 200, challenged does not. Another value leaves the decision to the
  // status, as in the 404 row.
  const Case cases[] = {
      {200, "CHALLENGE", "the site asks for a browser or a sign-in"},
      {200, "challenged", std::nullopt},
      {204, std::nullopt, std::nullopt},
      {401, std::nullopt, "the site asks for a browser or a sign-in"},
      {403, std::nullopt, "the site asks for a browser or a sign-in"},
      {304, std::nullopt, "HTTP 304"},
      {404, "other", "HTTP 404"},
      {500, std::nullopt, "HTTP 500"},
  };
  for (const auto& c : cases) {
    http::ResponseHead head;
    head.status = c.status;
    if (c.mitigated) head.headers.push_back({"CF-Mitigated", *c.mitigated});
    auto got = is_blocked(head);
    if (c.text) {
      ASSERT_TRUE(got) << c.status;
      EXPECT_EQ(got->text(), *c.text);
    } else {
      EXPECT_FALSE(got) << c.status;
    }
  }
}

TEST(LinkChecks, LocalAndPrivateAddresses) {
  auto v4 = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    http::PeerAddress p;
    p.bytes = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
               static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    return p;
  };
  // Fills the bytes from the front and leaves the rest as PeerAddress sets them. The row with an
  // empty list stands for the all-zero address, so that rest has to be zero.
  auto v6 = [](std::initializer_list<unsigned> bytes) {
    http::PeerAddress p;
    p.v6 = true;
    std::size_t i = 0;
    for (unsigned b : bytes) p.bytes[i++] = static_cast<unsigned char>(b);
    return p;
  };
  // Some rows sit at the edges of their ranges: after 172 a second byte of 31 is refused and 32
  // admitted, after 100 it is 64 and 128. An IPv4 address mapped into IPv6 is judged by its last
  // four bytes, so a loopback address does not pass in that form.
  const http::PeerAddress refused[] = {
      v4(127, 0, 0, 1),
      v4(0, 0, 0, 0),
      v4(10, 1, 2, 3),
      v4(172, 16, 0, 1),
      v4(172, 31, 9, 9),
      v4(192, 168, 1, 1),
      v4(169, 254, 169, 254),
      v4(100, 64, 0, 1),
      v4(224, 0, 0, 251),
      v4(255, 255, 255, 255),
      v4(240, 0, 0, 1),
      v6({}),                                                        // ::
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),          // ::1
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}),  // ::ffff:127.0.0.1
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}),   // ::ffff:10.0.0.1
      v6({0xFD, 0x12}),
      v6({0xFE, 0x80}),
      v6({0xFF, 0x02}),
  };
  for (const auto& a : refused) EXPECT_TRUE(is_local_or_private(a)) << int(a.bytes[0]);
  const http::PeerAddress admitted[] = {
      v4(198, 51, 100, 7),
      v4(8, 8, 8, 8),
      v4(172, 32, 0, 1),
      v4(100, 128, 0, 1),
      v6({0x20, 0x01, 0x0d, 0xb8}),
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 7}),
  };
  for (const auto& a : admitted) EXPECT_FALSE(is_local_or_private(a)) << int(a.bytes[0]);
}

TEST(LinkChecks, FailuresRecorded) {
  const DownloadLimits limits;
  // The dumped text is compared whole, so key names, key order and wording are all fixed by these
  // strings.
  auto json_of = [&](const LinkError& e) {
    return intake::to_json(link_failure("https://h.example/a.stl", "a.stl", e, limits)).dump();
  };
  EXPECT_EQ(
      json_of(LinkError::not_https()),
      R"J({"kind":"download_failed","message":"the link leads to an address that is not https","url":"https://h.example/a.stl"})J");
  // The number comes from the default limits: 200 * 1024 * 1024 = 209715200. This kind carries the
  // file's name in place of its link.
  EXPECT_EQ(
      json_of(LinkError::too_large()),
      R"J({"kind":"limit_exceeded","name":"a.stl","what":"download size (limit 209715200 bytes)"})J");
  EXPECT_EQ(json_of(LinkError::blocked()),
            R"J({"kind":"needs_manual_download","url":"https://h.example/a.stl"})J");
  EXPECT_EQ(
      json_of(LinkError::storage("No space left on device")),
      R"J({"kind":"download_failed","message":"could not save the download: No space left on device","url":"https://h.example/a.stl"})J");
  http::Error refused{http::ErrorKind::Connect, "Failed to connect"};
  // With an os_error set, the system's text for it replaces the error's own message; the timeout
  // below sets none and keeps its message.
  refused.os_error = ECONNREFUSED;
  EXPECT_EQ(classify_error(refused).text(), "could not connect: Connection refused");
  EXPECT_EQ(classify_error({http::ErrorKind::Timeout, "Operation timed out"}).text(),
            "timed out: Operation timed out");
  http::Error own{http::ErrorKind::Connect, "x"};
  // A LinkError stored as the cause comes back with its text unchanged, without the prefix the
  // connect kind would add.
  own.cause = LinkError::http(std::string(kPrivateAddressText));
  EXPECT_EQ(classify_error(own).text(), kPrivateAddressText);
}

// A binary STL has 80 header bytes, a little-endian triangle count of four bytes and 50 bytes for
// each triangle, so three triangles make 84 + 150 = 234. The header begins with the word that
// opens a text STL, so the size rule has to decide before the text rule.
std::string sniffed_stl(std::uint32_t triangles, std::size_t extra = 0) {
  std::string s(80, ' ');
  s.replace(0, 5, "solid");
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((triangles >> (8 * i)) & 0xFF));
  s.append(50 * static_cast<std::size_t>(triangles) + extra, '\0');
  return s;
}

// A local file header of 30 bytes, followed by the name and the content. The fields sit where
// zip_names reads them: flags at 6, compressed size at 18, name length at 26, extra length at 28.
// Just the low byte of the name length is written, so a name must stay under 256 bytes.
std::string zip_entry(std::string_view name, std::uint16_t flags = 0, std::uint32_t size = 0) {
  std::string h("PK\x03\x04", 4);
  h.append(2, '\0');
  h.push_back(static_cast<char>(flags & 0xFF));
  h.push_back(static_cast<char>(flags >> 8));
  h.append(10, '\0');
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  h.append(4, '\0');
  h.push_back(static_cast<char>(name.size()));
  h.push_back('\0');
  h.append(2, '\0');
  h += name;
  h.append(size, 'z');
  return h;
}

TEST(Sniff, KindsFromTheFirstBytes) {
  using sniff::DownloadKind;
  using sniff::sniff_kind;
  struct Case {
    std::string head;
    std::optional<std::uint64_t> total;  // the head's size when absent
    std::optional<DownloadKind> kind;    // nothing: not a model
  };
  const std::string stl0 = sniffed_stl(0);
  const std::string stl3 = sniffed_stl(3);
  // Two entry names are looked at: the model path as second entry gives ThreeMf, as third Zip.
  // Flag 0x8 ends the walk after the first name, so the model path behind it is not found. One
  // byte after an STL without triangles breaks the size rule, 85 against 84, and its opening word
  // alone does not satisfy the text rule.
  const Case cases[] = {
      {"", {}, std::nullopt},
      {zip_entry("[Content_Types].xml"), {}, DownloadKind::ThreeMf},
      {zip_entry("a.txt", 0, 3) + zip_entry("3D/3dmodel.model"), {}, DownloadKind::ThreeMf},
      {zip_entry("a.txt") + zip_entry("b.txt") + zip_entry("3D/3dmodel.model"),
       {},
       DownloadKind::Zip},
      {zip_entry("a.txt", 0x8) + zip_entry("3D/3dmodel.model"), {}, DownloadKind::Zip},
      {std::string("PK\x03\x04", 4) + "short", {}, DownloadKind::Zip},
      {"\xEF\xBB\xBF\n\nISO-10303-21;\nHEADER;", {}, DownloadKind::Step},
      {"iso-10303-21;", {}, std::nullopt},
      {stl0, {}, DownloadKind::Stl},
      {stl0 + "x", {}, std::nullopt},
      {stl3.substr(0, 4096), stl3.size(), DownloadKind::Stl},
      {"solid x\n facet normal 0 0 1", {}, DownloadKind::Stl},
      {"solid name\nENDSOLID name", {}, DownloadKind::Stl},
      {"solid name only", {}, std::nullopt},
      {"  \n<!DOCTYPE html><p>", {}, std::nullopt},
      {"<html>x", {}, std::nullopt},
      {"plain text", {}, std::nullopt},
  };
  int row = 0;
  for (const auto& c : cases) {
    auto got = sniff_kind(c.head, c.total.value_or(c.head.size()));
    if (c.kind) {
      ASSERT_TRUE(got) << "row " << row;
      EXPECT_EQ(*got, *c.kind) << "row " << row;
    } else {
      ASSERT_FALSE(got) << "row " << row;
      EXPECT_EQ(got.error().kind(), LinkError::Kind::NotAModel) << "row " << row;
    }
    ++row;
  }
  EXPECT_TRUE(looks_like_html("\xEF\xBB\xBF <html"));
  // One letter short of the full tag, so it is no match.
  EXPECT_FALSE(looks_like_html("<htm"));
}

}  // namespace
}  // namespace assistant::download
