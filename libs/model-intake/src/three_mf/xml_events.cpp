#include "three_mf/xml_events.hpp"

#include <expat.h>

namespace model_intake::three_mf::xml {
namespace {

// Expat moves its unparsed tail on every buffer it is given; 64 KiB chunks keep that cost
// small (half the parse time of 8 KiB chunks on a 70 MB model part).
constexpr size_t kChunk = 65536;
constexpr std::string_view kMalformed = "malformed 3MF XML: ";

struct State {
  XML_Parser parser = nullptr;
  Handler* handler = nullptr;
  std::optional<std::string> failure;  // a handler's text or our own refusal
  bool done = false;
};

void stop(State& s, std::string text) {
  if (!s.failure) s.failure = std::move(text);
  XML_StopParser(s.parser, XML_FALSE);
}

// Whether the tag that produced the current start event closes itself ("<a/>"). Expat reports
// such a tag as a start and an end, so the start looks at the tag's own bytes.
bool current_tag_is_empty(XML_Parser p) {
  int offset = 0, size = 0;
  const char* buf = XML_GetInputContext(p, &offset, &size);
  const int count = XML_GetCurrentByteCount(p);
  if (!buf || count <= 0 || offset + count > size) return false;
  const char* tag = buf + offset;
  int i = count - 1;
  while (i >= 0 && tag[i] == '\0') --i;  // tolerate UTF-16 code units
  if (i < 0 || tag[i] != '>') return false;
  --i;
  while (i >= 0 && tag[i] == '\0') --i;
  return i >= 0 && tag[i] == '/';
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto& s = *static_cast<State*>(ud);
  if (s.failure) return;
  const bool empty = current_tag_is_empty(s.parser);
  const auto tag_end = static_cast<uint64_t>(XML_GetCurrentByteIndex(s.parser)) +
                       static_cast<uint64_t>(XML_GetCurrentByteCount(s.parser));
  if (auto r = s.handler->start(local_name(name), Attributes(atts, tag_end), empty)) {
    stop(s, std::move(*r));
  } else if (s.handler->finished()) {
    s.done = true;
    XML_StopParser(s.parser, XML_FALSE);
  }
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
  auto& s = *static_cast<State*>(ud);
  if (s.failure) return;
  // The end event of a self-closing tag is not a tag of the document.
  if (XML_GetCurrentByteCount(s.parser) == 0) return;
  if (auto r = s.handler->end(local_name(name))) stop(s, std::move(*r));
}

void XMLCALL on_declaration(void* ud, const XML_Char*, const XML_Char* encoding, int) {
  auto& s = *static_cast<State*>(ud);
  s.handler->declaration(encoding ? std::optional<std::string_view>(encoding) : std::nullopt);
}

void XMLCALL on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<State*>(ud);
  stop(s, std::string(kMalformed) + "document type declarations are not allowed");
}

void XMLCALL on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<State*>(ud);
  stop(s, std::string(kMalformed) + "entity declarations are not allowed");
}

struct ParserGuard {
  XML_Parser p;
  ~ParserGuard() { XML_ParserFree(p); }
};

std::string parser_error(XML_Parser p) {
  return fmt::format("{}{} at line {}, column {}", kMalformed, XML_ErrorString(XML_GetErrorCode(p)),
                     XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p) + 1);
}

}  // namespace

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> Attributes::get(std::string_view local) const {
  for (const char** a = atts_; a && *a; a += 2) {
    if (local_name(a[0]) == local) return std::string_view(a[1]);
  }
  return std::nullopt;
}

std::expected<void, std::string> run(const ByteSource& read, Handler& handler) {
  State s;
  s.parser = XML_ParserCreate(nullptr);
  if (!s.parser) return std::unexpected(std::string(kMalformed) + "out of memory");
  ParserGuard guard{s.parser};
  s.handler = &handler;
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, on_start, on_end);
  XML_SetXmlDeclHandler(s.parser, on_declaration);
  XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
  XML_SetEntityDeclHandler(s.parser, on_entity);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
  // Every complete tag in a buffer is reported before the next read: the model reader relies on
  // that to know where the parser stands.
  XML_SetReparseDeferralEnabled(s.parser, XML_FALSE);
#endif
  for (;;) {
    void* buf = XML_GetBuffer(s.parser, kChunk);
    if (!buf) return std::unexpected(parser_error(s.parser));
    auto n = read(static_cast<char*>(buf), kChunk);
    if (!n) return std::unexpected(std::string(kMalformed) + n.error());
    const bool last = *n == 0;
    if (XML_ParseBuffer(s.parser, static_cast<int>(*n), last) == XML_STATUS_ERROR) {
      if (s.done) return {};
      if (s.failure) return std::unexpected(std::move(*s.failure));
      return std::unexpected(parser_error(s.parser));
    }
    if (s.failure) return std::unexpected(std::move(*s.failure));
    if (last) return {};
  }
}

std::expected<void, std::string> run(std::string_view bytes, Handler& handler) {
  size_t pos = 0;
  return run(
      [&](char* out, size_t n) -> std::expected<size_t, std::string> {
        const size_t k = std::min(n, bytes.size() - pos);
        std::memcpy(out, bytes.data() + pos, k);
        pos += k;
        return k;
      },
      handler);
}

}  // namespace model_intake::three_mf::xml
