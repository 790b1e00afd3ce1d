// The model part reader: objects, meshes, components and build items of one 3MF model part.
#include "three_mf/model_xml.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "fresh_memory.hpp"
#include "model_intake/text.hpp"
#include "model_intake/three_mf.hpp"
#include "numbers.hpp"
#include "text_internal.hpp"
#include "three_mf/xml_events.hpp"

namespace model_intake::three_mf {
namespace {

using Fail = std::optional<std::string>;

std::optional<uint32_t> read_uint(std::string_view s) {
  return num::parse_u32(base::trim_white_space(s));
}

// A required unsigned integer attribute; the element's name stands in both failure texts.
std::expected<uint32_t, std::string> required_uint(const xml::Attributes& a, std::string_view attr,
                                                   std::string_view element) {
  const auto v = a.get(attr);
  if (!v) return std::unexpected(fmt::format("<{}> without {}", element, attr));
  const auto n = read_uint(*v);
  if (!n) return std::unexpected(fmt::format("bad {} value {}", element, *v));
  return *n;
}

std::optional<std::string> opt_string(const xml::Attributes& a, std::string_view attr) {
  const auto v = a.get(attr);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::expected<Transform, std::string> parse_transform(const std::optional<std::string>& text) {
  if (!text) return kIdentity;
  Transform t{};
  size_t count = 0;
  std::u32string piece;
  const auto take = [&]() -> bool {
    if (piece.empty()) return true;
    const auto d = num::parse_f64(text::encode(piece));
    piece.clear();
    if (!d || !std::isfinite(*d)) return false;
    if (count < 12) t[count] = *d;
    ++count;
    return true;
  };
  for (char32_t cp : text::decode_lossy(*text)) {
    if (!base::is_white_space(cp)) {
      piece.push_back(cp);
    } else if (!take()) {
      return std::unexpected("bad transform " + *text);
    }
  }
  if (!take()) return std::unexpected("bad transform " + *text);
  if (count != 12) return std::unexpected("transform needs 12 numbers: " + *text);
  return t;
}

// A run of <vertex/> and <triangle/> tags cut out of a model part and read on a worker thread;
// its mesh comes back once every tag read cleanly.
struct RunJob {
  std::shared_ptr<void> hold;  // keeps the bytes alive
  std::string_view bytes;
  uint64_t vertices = 0, triangles = 0;  // the tags the cutter saw
  std::optional<Mesh> mesh;              // set by the worker before `done`
  std::promise<bool> promise;
  std::shared_future<bool> done = promise.get_future().share();  // whether the run read
};

// A <vertex> or <triangle> of an open mesh, added to it.
Fail read_leaf(std::string_view name, const xml::Attributes& a, Mesh& mesh) {
  Fail fail;
  if (name == "vertex") {
    std::array<float, 3> v{};
    bool have[3] = {false, false, false};
    a.for_each([&](std::string_view attr, std::string_view value) {
      if (fail) return;
      int axis = attr == "x" ? 0 : attr == "y" ? 1 : attr == "z" ? 2 : -1;
      if (axis < 0) return;
      const auto f = num::parse_f32(base::trim_white_space(value));
      if (!f) {
        fail = fmt::format("bad vertex value {}", value);
        return;
      }
      if (!std::isfinite(*f)) {
        fail = "vertex coordinate is not finite";
        return;
      }
      v[axis] = *f;
      have[axis] = true;
    });
    if (fail) return fail;
    if (!(have[0] && have[1] && have[2])) return "<vertex> without x, y or z";
    mesh.vertices.push_back(v);
    return std::nullopt;
  }
  std::array<uint32_t, 3> t{};
  bool have[3] = {false, false, false};
  a.for_each([&](std::string_view attr, std::string_view value) {
    if (fail) return;
    int k = attr == "v1" ? 0 : attr == "v2" ? 1 : attr == "v3" ? 2 : -1;
    if (k < 0) return;
    const auto n = read_uint(value);
    if (!n) {
      fail = fmt::format("bad triangle value {}", value);
      return;
    }
    t[k] = *n;
    have[k] = true;
  });
  if (fail) return fail;
  if (!(have[0] && have[1] && have[2])) return "<triangle> without v1, v2 or v3";
  mesh.triangles.push_back(t);
  return std::nullopt;
}

class ModelReader : public xml::Handler {
 public:
  ModelReader(uint64_t max_elements, ModelElements* model)
      : max_elements_(max_elements), model_(model) {}

  Fail start(std::string_view name, const xml::Attributes& a, bool empty) override {
    if (name == "model") {
      if (const auto unit = a.get("unit")) {
        if (*unit == "micron")
          part_.unit_scale = 0.001;
        else if (*unit == "millimeter")
          part_.unit_scale = 1.0;
        else if (*unit == "centimeter")
          part_.unit_scale = 10.0;
        else if (*unit == "inch")
          part_.unit_scale = 25.4;
        else if (*unit == "foot")
          part_.unit_scale = 304.8;
        else if (*unit == "meter")
          part_.unit_scale = 1000.0;
        else
          return fmt::format("unknown 3MF unit {}", *unit);
      }
      return std::nullopt;
    }
    if (name == "object") {
      if (empty) return std::nullopt;
      auto id = required_uint(a, "id", "object");
      if (!id) return id.error();
      const auto type = a.get("type");
      const auto obj_name = a.get("name");
      ModelObject o;
      if (obj_name) o.name = std::string(base::utf8_prefix(*obj_name, 255));
      o.is_model = !type || *type == "model";
      open_object_.emplace(*id, std::move(o));
      return std::nullopt;
    }
    if (name == "mesh") {
      if (!empty && open_object_) {
        open_mesh_.emplace();
        pieces_.clear();
        split_mesh_ = false;
      }
      return std::nullopt;
    }
    if (name == "vertex" || name == "triangle") {
      if (!open_mesh_) return std::nullopt;
      if (auto f = count()) return f;
      if (auto f = read_leaf(name, a, *open_mesh_)) return f;
      if (empty) leaf_end_ = a.tag_end();
      return std::nullopt;
    }
    if (name == "component") {
      if (!open_object_) return std::nullopt;
      auto id = required_uint(a, "objectid", "component");
      if (!id) return id.error();
      Component c;
      c.object_id = *id;
      c.path = opt_string(a, "path");
      auto t = parse_transform(opt_string(a, "transform"));
      if (!t) return t.error();
      c.transform = *t;
      open_object_->second.components.push_back(std::move(c));
      return std::nullopt;
    }
    if (name == "item") {
      auto id = required_uint(a, "objectid", "item");
      if (!id) return id.error();
      BuildItem item;
      item.object_id = *id;
      item.path = opt_string(a, "path");
      auto t = parse_transform(opt_string(a, "transform"));
      if (!t) return t.error();
      item.transform = *t;
      const auto printable = a.get("printable");
      item.printable = !(printable && *printable == "0");
      part_.items.push_back(std::move(item));
      return std::nullopt;
    }
    return std::nullopt;
  }

  Fail end(std::string_view name) override {
    if (name == "object") {
      if (open_object_) {
        part_.objects.insert_or_assign(open_object_->first, std::move(open_object_->second));
        open_object_.reset();
      }
    } else if (name == "mesh") {
      if (open_mesh_ && split_mesh_) {
        if (auto f = gather()) return f;
      }
      if (open_mesh_ && open_object_) open_object_->second.mesh = std::move(*open_mesh_);
      open_mesh_.reset();
    }
    return std::nullopt;
  }

  std::expected<ModelPart, std::string> finish() {
    for (const auto& [id, obj] : part_.objects) {
      if (!obj.mesh) continue;
      const size_t n = obj.mesh->vertices.size();
      for (const auto& t : obj.mesh->triangles) {
        for (uint32_t index : t) {
          if (index >= n) {
            return std::unexpected(fmt::format(
                "object {}: triangle refers to vertex {}, the mesh has {}", id, index, n));
          }
        }
      }
    }
    if (model_) model_->read += elements_;
    return std::move(part_);
  }

  void declaration(std::optional<std::string_view> encoding) override {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    utf8_ = !encoding || std::ranges::equal(*encoding, std::string_view("utf-8"), {}, lower);
  }

  // What the split reading asks of the reader: where the last <vertex/> or <triangle/> of an open
  // mesh ended, whether the document is UTF-8 (a run is read as UTF-8), the element count, and
  // a run to take in document order.
  uint64_t leaf_end() const { return leaf_end_; }
  bool utf8() const { return utf8_; }
  bool room_for(uint64_t elements) const {
    if (model_ && !fits(model_->limit, model_->read + elements_, elements)) return false;
    return fits(max_elements_, elements_, elements);
  }
  bool add_run(std::shared_ptr<RunJob> job) {
    if (!open_mesh_) return false;
    elements_ += job->vertices + job->triangles;
    pieces_.emplace_back(std::exchange(*open_mesh_, Mesh{}));
    pieces_.emplace_back(std::move(job));
    split_mesh_ = true;
    return true;
  }

  // The open mesh from its pieces, read here and on the workers, in document order; each run's
  // memory goes as soon as it is copied.
  Fail gather() {
    pieces_.emplace_back(std::exchange(*open_mesh_, Mesh{}));
    size_t vertices = 0, triangles = 0;
    for (const auto& piece : pieces_) {
      if (const auto* m = std::get_if<Mesh>(&piece)) {
        vertices += m->vertices.size();
        triangles += m->triangles.size();
      } else {
        const auto& job = *std::get<std::shared_ptr<RunJob>>(piece);
        vertices += job.vertices;
        triangles += job.triangles;
      }
    }
    Mesh& out = *open_mesh_;
    reserve_fresh(out.vertices, vertices);
    reserve_fresh(out.triangles, triangles);
    for (auto& piece : pieces_) {
      Mesh* m = std::get_if<Mesh>(&piece);
      std::shared_ptr<RunJob> job;
      if (!m) {
        job = std::get<std::shared_ptr<RunJob>>(piece);
        if (!job->done.get()) return "a run of tags did not read";
        m = &*job->mesh;
      }
      out.vertices.insert(out.vertices.end(), m->vertices.begin(), m->vertices.end());
      out.triangles.insert(out.triangles.end(), m->triangles.begin(), m->triangles.end());
      *m = Mesh{};
    }
    pieces_.clear();
    split_mesh_ = false;
    return std::nullopt;
  }

  Fail count() {
    ++elements_;
    if (elements_ > max_elements_) {
      return fmt::format("a model part holds more than {} vertices and triangles", max_elements_);
    }
    if (model_ && !fits(model_->limit, model_->read, elements_)) {
      return fmt::format("a 3MF model holds more than {} vertices and triangles", model_->limit);
    }
    return std::nullopt;
  }

  // Whether `more` elements beside `used` stay within `limit`, without overflowing.
  static bool fits(uint64_t limit, uint64_t used, uint64_t more) {
    return used <= limit && more <= limit - used;
  }

  uint64_t max_elements_;
  ModelElements* model_;
  uint64_t elements_ = 0;
  ModelPart part_;
  std::optional<std::pair<uint32_t, ModelObject>> open_object_;
  std::optional<Mesh> open_mesh_;
  // Set only by the split reading: the open mesh in document order, pieces read here between
  // runs read on workers.
  std::deque<std::variant<Mesh, std::shared_ptr<RunJob>>> pieces_;
  bool split_mesh_ = false;
  uint64_t leaf_end_ = UINT64_MAX;
  bool utf8_ = true;
};

class RelsReader : public xml::Handler {
 public:
  Fail start(std::string_view name, const xml::Attributes& a, bool) override {
    if (found_ || name != "Relationship") return std::nullopt;
    const auto type = a.get("Type");
    if (!type || !type->ends_with("/3dmodel")) return std::nullopt;
    const auto target = a.get("Target");
    if (!target) return std::nullopt;
    std::string_view t = *target;
    while (t.starts_with('/')) t.remove_prefix(1);
    found_ = std::string(t);
    return std::nullopt;
  }
  Fail end(std::string_view) override { return std::nullopt; }
  bool finished() const override { return found_.has_value(); }
  std::optional<std::string> found_;
};

// --- The split reading ---------------------------------------------------------------------

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Lexed { Tag, Partial, Other };
struct LeafTag {
  Lexed what;
  size_t end = 0;
  bool vertex = false;
};

// The <vertex .../> or <triangle .../> tag after white space at `i`, as far as its bytes tell:
// the parsers judge it. Partial when the bytes end before the tag does.
LeafTag lex_leaf(const char* b, size_t i, size_t end) {
  while (i < end && is_xml_space(b[i])) ++i;
  if (i == end) return {Lexed::Partial};
  if (b[i] != '<') return {Lexed::Other};
  size_t k = i + 1;
  if (end - k < 9) return {Lexed::Partial};
  bool vertex = false;
  if (std::memcmp(b + k, "vertex", 6) == 0 && (is_xml_space(b[k + 6]) || b[k + 6] == '/')) {
    vertex = true;
    k += 6;
  } else if (std::memcmp(b + k, "triangle", 8) == 0 &&
             (is_xml_space(b[k + 8]) || b[k + 8] == '/')) {
    k += 8;
  } else {
    return {Lexed::Other};
  }
  for (;;) {
    while (k < end && is_xml_space(b[k])) ++k;
    if (k == end) return {Lexed::Partial};
    if (b[k] == '/') {
      if (k + 1 == end) return {Lexed::Partial};
      if (b[k + 1] != '>') return {Lexed::Other};
      return {Lexed::Tag, k + 2, vertex};
    }
    const size_t name = k;
    while (k < end && b[k] != '=' && !is_xml_space(b[k])) {
      const char c = b[k];
      if (c == '<' || c == '>' || c == '/' || c == '"' || c == '\'') return {Lexed::Other};
      ++k;
    }
    if (k == end) return {Lexed::Partial};
    if (k == name) return {Lexed::Other};
    while (k < end && is_xml_space(b[k])) ++k;
    if (k == end) return {Lexed::Partial};
    if (b[k] != '=') return {Lexed::Other};
    ++k;
    while (k < end && is_xml_space(b[k])) ++k;
    if (k == end) return {Lexed::Partial};
    const char quote = b[k];
    if (quote != '"' && quote != '\'') return {Lexed::Other};
    const void* close = std::memchr(b + k + 1, quote, end - k - 1);
    if (!close) return {Lexed::Partial};
    k = static_cast<size_t>(static_cast<const char*>(close) - b) + 1;
  }
}

// Inflated bytes start `carry` bytes into the block, so that the tail of a tag cut by the end
// of the previous block can be put in front of them.
struct Block {
  char* bytes = nullptr;
  size_t begin = 0, end = 0;
};

// Blocks go from the inflating thread to the parsing thread and back to be filled again; a
// fixed number of them bounds the memory and reuses it.
class BlockFlow {
 public:
  BlockFlow(size_t count, size_t capacity)
      : memory_(std::make_unique_for_overwrite<char[]>(count * capacity)) {
    advise_huge_pages(memory_.get(), count * capacity);
    for (size_t i = 0; i < count; ++i) {
      auto b = std::make_unique<Block>();
      b->bytes = memory_.get() + i * capacity;
      free_.push_back(std::move(b));
    }
  }

  // Nothing once the parsing side has stopped.
  std::unique_ptr<Block> take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void deliver(std::unique_ptr<Block> b) {
    std::lock_guard lock(mutex_);
    filled_.push_back(std::move(b));
    changed_.notify_all();
  }
  void close(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // The next filled block; nothing at the end, with `failed` set when the reading failed.
  std::unique_ptr<Block> take_filled(bool& failed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !filled_.empty(); });
    failed = false;
    if (filled_.empty()) {
      failed = error_.has_value();
      return nullptr;
    }
    auto b = std::move(filled_.front());
    filled_.pop_front();
    return b;
  }
  void give_back(std::unique_ptr<Block> b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<char[]> memory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Block>> free_;
  std::deque<std::unique_ptr<Block>> filled_;
  bool closed_ = false, stopped_ = false;
  std::optional<std::string> error_;
};

// One run as a document of its own: a root element around the run's tags, and nothing but
// <vertex> and <triangle> inside it.
class RunReader : public xml::Handler {
 public:
  Fail start(std::string_view name, const xml::Attributes& a, bool) override {
    if (!root_seen_) {
      root_seen_ = true;
      return std::nullopt;
    }
    if (name == "vertex" || name == "triangle") return read_leaf(name, a, mesh_);
    return "not a leaf tag";
  }
  Fail end(std::string_view) override { return std::nullopt; }
  Mesh mesh_;

 private:
  bool root_seen_ = false;
};

bool read_run(RunJob& job) {
  RunReader r;
  r.mesh_.vertices.reserve(job.vertices);
  r.mesh_.triangles.reserve(job.triangles);
  const std::string_view parts[] = {"<r>", job.bytes, "</r>"};
  size_t part = 0, offset = 0;
  auto ok = xml::run(
      [&](char* out, size_t n) -> std::expected<size_t, std::string> {
        size_t k = 0;
        while (k < n && part < std::size(parts)) {
          const size_t take = std::min(n - k, parts[part].size() - offset);
          std::memcpy(out + k, parts[part].data() + offset, take);
          k += take;
          offset += take;
          if (offset == parts[part].size()) {
            ++part;
            offset = 0;
          }
        }
        return k;
      },
      r);
  if (!ok || r.mesh_.vertices.size() != job.vertices || r.mesh_.triangles.size() != job.triangles) {
    return false;
  }
  job.mesh = std::move(r.mesh_);
  return true;
}

// Threads that read runs in the order they come; started as runs arrive, up to the count.
class RunWorkers {
 public:
  explicit RunWorkers(unsigned count) : count_(count) {}
  ~RunWorkers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::shared_ptr<RunJob> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
      if (threads_.size() < count_) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
      }
      if (!threads_.empty()) {
        changed_.notify_one();
        return;
      }
      jobs_.pop_back();
    }
    finish(*job, false);  // no thread could be started: read it here
  }
  // Runs not yet read are left unread.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

 private:
  static void finish(RunJob& job, bool cancelled) {
    bool read = false;
    if (!cancelled) {
      try {
        read = read_run(job);
      } catch (...) {  // the one-pass reading meets the same fault
      }
    }
    job.hold.reset();
    job.promise.set_value(read);
  }

  void work() {
    for (;;) {
      std::shared_ptr<RunJob> job;
      bool cancelled = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        cancelled = cancelled_;
      }
      finish(*job, cancelled);
    }
  }

  unsigned count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<RunJob>> jobs_;
  std::vector<std::thread> threads_;
  bool closing_ = false, cancelled_ = false;
};

// The bytes handed to the structure's parser. Where that parser has just read a <vertex/> or
// <triangle/> of an open mesh and holds no byte after it, it stands between two elements; from
// there the tags that follow are cut out in runs and sent to the workers, and the parser goes on
// after the last of them.
class Splitter {
 public:
  Splitter(BlockFlow& flow, RunWorkers& workers, ModelReader& reader, const SplitOptions& options)
      : flow_(flow), workers_(workers), reader_(reader), options_(options) {}

  std::expected<size_t, std::string> read(char* out, size_t cap) {
    for (;;) {
      if (gave_up_) return std::unexpected(std::string("the split reading gave up"));
      if (pos_ == end_) {
        if (ended_ || !next_block(0)) {
          if (gave_up_) continue;
          return 0;
        }
        continue;
      }
      if (in_runs_ || (plain_start_ && reader_.utf8() && reader_.leaf_end() == fed_)) {
        in_runs_ = true;
        const bool at_block_end = take_runs();
        if (gave_up_) continue;
        if (at_block_end && end_ - pos_ <= options_.carry_bytes && next_block(end_ - pos_)) {
          continue;
        }
        if (gave_up_) continue;
        in_runs_ = false;
        if (pos_ == end_) continue;
      }
      // The parser reads on to the end of the next leaf tag, where runs may start. Only the
      // bytes it can take now are searched, so that text without such tags is searched once.
      const char* b = block_->bytes;
      size_t stop = end_;
      const size_t window = std::min(end_, pos_ + cap);
      for (size_t i = pos_; i < window;) {
        const void* lt = std::memchr(b + i, '<', window - i);
        if (!lt) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(lt) - b);
        const LeafTag tag = lex_leaf(b, at, end_);
        if (tag.what == Lexed::Tag) {
          stop = tag.end;
          break;
        }
        if (tag.what == Lexed::Partial) break;
        i = at + 1;
      }
      const size_t n = std::min(stop - pos_, cap);
      std::memcpy(out, b + pos_, n);
      pos_ += n;
      fed_ += n;
      return n;
    }
  }

  bool gave_up() const { return gave_up_; }
  const std::vector<std::shared_ptr<RunJob>>& jobs() const { return jobs_; }

 private:
  // Moves to the next block, the last `carry` bytes of this one put in front of it. False at
  // the end of the part (this block is kept) or when the reading failed.
  bool next_block(size_t carry) {
    bool failed = false;
    auto fresh = flow_.take_filled(failed);
    if (!fresh) {
      ended_ = true;
      gave_up_ = failed;
      return false;
    }
    if (!block_) {
      const char* b = fresh->bytes + fresh->begin;
      const size_t n = fresh->end - fresh->begin;
      // A run is read as UTF-8; the structure's parser has it so only without a byte order
      // mark other than UTF-8's and with an ASCII first character.
      plain_start_ = (n >= 2 && b[0] == '<' && b[1] != '\0') ||
                     (n >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0);
    }
    if (carry) {
      std::memcpy(fresh->bytes + fresh->begin - carry, block_->bytes + pos_, carry);
      fresh->begin -= carry;
    }
    block_ = std::shared_ptr<Block>(
        fresh.release(), [flow = &flow_](Block* b) { flow->give_back(std::unique_ptr<Block>(b)); });
    pos_ = block_->begin;
    end_ = block_->end;
    return true;
  }

  // Cuts runs from the position on. True when the block ended inside a tag or white space.
  bool take_runs() {
    const char* b = block_->bytes;
    size_t i = pos_, from = pos_;
    uint64_t vertices = 0, triangles = 0;
    for (;;) {
      const LeafTag tag = lex_leaf(b, i, end_);
      if (tag.what != Lexed::Tag) {
        if (vertices + triangles > 0) dispatch(from, i, vertices, triangles);
        pos_ = i;
        return tag.what == Lexed::Partial;
      }
      i = tag.end;
      ++(tag.vertex ? vertices : triangles);
      if (i - from >= options_.run_bytes) {
        dispatch(from, i, vertices, triangles);
        if (gave_up_) return false;
        from = i;
        vertices = triangles = 0;
      }
    }
  }

  void dispatch(size_t from, size_t to, uint64_t vertices, uint64_t triangles) {
    if (!reader_.room_for(vertices + triangles)) {
      gave_up_ = true;  // the one-pass reading names the element over the limit
      return;
    }
    auto job = std::make_shared<RunJob>();
    job->hold = block_;
    job->bytes = std::string_view(block_->bytes + from, to - from);
    job->vertices = vertices;
    job->triangles = triangles;
    if (!reader_.add_run(job)) {
      gave_up_ = true;
      return;
    }
    jobs_.push_back(job);
    workers_.submit(std::move(job));
    if (options_.runs_cut) ++*options_.runs_cut;
  }

  BlockFlow& flow_;
  RunWorkers& workers_;
  ModelReader& reader_;
  const SplitOptions& options_;
  std::shared_ptr<Block> block_;
  size_t pos_ = 0, end_ = 0;
  uint64_t fed_ = 0;  // bytes given to the structure's parser
  bool in_runs_ = false, plain_start_ = false, ended_ = false, gave_up_ = false;
  std::vector<std::shared_ptr<RunJob>> jobs_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> model_part_target(std::string_view rels) {
  RelsReader r;
  if (auto ok = xml::run(rels, r); !ok) return std::unexpected(ok.error());
  return r.found_;
}

std::expected<ModelPart, std::string> parse_model_xml(const ByteSource& read,
                                                      uint64_t max_mesh_elements,
                                                      ModelElements* model) {
  ModelReader r(max_mesh_elements, model);
  if (auto ok = xml::run(read, r); !ok) return std::unexpected(ok.error());
  return r.finish();
}

std::expected<ModelPart, std::string> parse_model_xml(std::string_view xml_text,
                                                      uint64_t max_mesh_elements,
                                                      ModelElements* model) {
  ModelReader r(max_mesh_elements, model);
  if (auto ok = xml::run(xml_text, r); !ok) return std::unexpected(ok.error());
  return r.finish();
}

std::optional<ModelPart> parse_model_xml_split(const ByteSource& read, uint64_t max_mesh_elements,
                                               const SplitOptions& options, ModelElements* model) {
  unsigned workers = options.workers;
  if (workers == 0) {
    // Expat reads about 100 MB a second on one core; the structure's parser and the inflating
    // thread take a core each.
    const unsigned cores = std::thread::hardware_concurrency();
    workers = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 6u);
  }
  BlockFlow flow(4 + size_t{workers}, options.carry_bytes + options.block_bytes);
  ModelReader reader(max_mesh_elements, model);
  bool good = false;
  {
    RunWorkers pool(workers);
    std::thread inflating;
    try {
      inflating = std::thread([&] {
        std::optional<std::string> error;
        try {
          for (;;) {
            auto b = flow.take_free();
            if (!b) return;
            b->begin = b->end = options.carry_bytes;
            const size_t cap = options.carry_bytes + options.block_bytes;
            bool at_end = false;
            while (b->end < cap) {
              auto n = read(b->bytes + b->end, cap - b->end);
              if (!n) {
                error = std::move(n.error());
                break;
              }
              if (*n == 0) {
                at_end = true;
                break;
              }
              b->end += *n;
            }
            if (b->end > b->begin) {
              flow.deliver(std::move(b));
            } else {
              flow.give_back(std::move(b));
            }
            if (error || at_end) break;
          }
        } catch (...) {
          error = "reading the part failed";
        }
        flow.close(std::move(error));
      });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    Splitter splitter(flow, pool, reader, options);
    try {
      auto ok = xml::run([&](char* out, size_t n) { return splitter.read(out, n); }, reader);
      good = ok && !splitter.gave_up();
      for (const auto& job : splitter.jobs()) {
        if (!good) break;
        good = job->done.get();
      }
    } catch (...) {  // the one-pass reading meets the same fault
      good = false;
    }
    if (!good) pool.cancel();
    flow.stop();
    inflating.join();
  }
  if (!good) return std::nullopt;
  auto part = reader.finish();
  if (!part) return std::nullopt;
  return std::move(*part);
}

}  // namespace model_intake::three_mf
