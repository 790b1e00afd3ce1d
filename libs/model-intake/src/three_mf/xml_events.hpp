#pragma once
// Streams XML through expat and hands start, empty-element and end tags to a handler by local
// name (the part after the first colon). Document type declarations are refused: a 3MF part
// never carries one, and expanding entities from outside input is how XML bombs work.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace model_intake::three_mf::xml {

std::string_view local_name(std::string_view name);

// The attributes of one tag, values with references resolved.
class Attributes {
 public:
  explicit Attributes(const char** atts, uint64_t tag_end = 0) : atts_(atts), tag_end_(tag_end) {}
  // The value of the first attribute with that local name.
  std::optional<std::string_view> get(std::string_view local) const;
  template <class F>
  void for_each(F&& f) const {
    for (const char** a = atts_; a && *a; a += 2) f(local_name(a[0]), std::string_view(a[1]));
  }
  // The offset just past the tag's last byte among the bytes the parser was given.
  uint64_t tag_end() const { return tag_end_; }

 private:
  const char** atts_;
  uint64_t tag_end_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Return a text to stop the reading with that failure.
  virtual std::optional<std::string> start(std::string_view local, const Attributes& attrs,
                                           bool empty) = 0;
  virtual std::optional<std::string> end(std::string_view local) = 0;
  // The encoding named by the XML declaration, when the document has one.
  virtual void declaration(std::optional<std::string_view> /*encoding*/) {}
  // True once the handler has what it needs; the rest of the document is not read.
  virtual bool finished() const { return false; }
};

using ByteSource = std::function<std::expected<size_t, std::string>(char*, size_t)>;

// Parser faults come back as "malformed 3MF XML: <description>"; a handler's text as it is.
std::expected<void, std::string> run(const ByteSource& read, Handler& handler);
std::expected<void, std::string> run(std::string_view bytes, Handler& handler);

}  // namespace model_intake::three_mf::xml
