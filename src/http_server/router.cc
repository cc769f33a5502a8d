// Pattern compilation and the ordered chain.
#include "http_server/router.h"

#include "common/ascii.h"

namespace corvane::http_server {
namespace {

// Routes are compiled once into literal and parameter pieces, which Match then walks along a
// request's path. Registration appends entries and their label indexes; Run tries the entries in
// that order, lets a handler stop the chain with an answer or an error, and leaves in the context
// the label to count the request under. Patterns and paths are trimmed alike, so "/" and "" both
// become empty and match each other.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Slashes stay inside the literals: "/a/:id/b" becomes literal "/a/", parameter "id" and literal
// "/b". A colon that does not follow a slash is plain text, and parameter names keep their case
// while literals are lowered.
RoutePattern::RoutePattern(std::string_view pattern) {
  pattern = TrimTrailingSlashes(pattern);
  size_t i = 0;
  while (i < pattern.size()) {
    bool segment_start = i > 0 && pattern[i - 1] == '/';
    if (segment_start && pattern[i] == ':') {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      pieces_.push_back(
          {true, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end;
      continue;
    }
    if (pieces_.empty() || pieces_.back().is_param) {
      pieces_.push_back({false, {}});
    }
    pieces_.back().text += ascii::ToLower(pattern[i]);
    ++i;
  }
}

bool RoutePattern::Match(
    std::string_view path,
    std::vector<std::pair<std::string_view, std::string_view>>& params) const {
  if (any_) return true;
  path = TrimTrailingSlashes(path);
  size_t pos = 0;
  for (const Piece& piece : pieces_) {
    if (!piece.is_param) {
      // substr clips at the end of the path, so a path that is too short yields a shorter text and
      // fails here. pos never passes path.size(), which keeps substr from throwing.
      if (!ascii::EqualsIgnoreCase(path.substr(pos, piece.text.size()),
                                   piece.text)) {
        return false;
      }
      pos += piece.text.size();
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end == pos) return false;
    params.emplace_back(piece.text, path.substr(pos, end - pos));
    pos = end;
  }
  // Leftover path is a mismatch: after "/api/server/stats" pos is 17, but "/api/server/stats/x"
  // has 19 characters.
  return pos == path.size();
}

int Router::LabelIndex(std::string_view label) {
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return static_cast<int>(i);
  }
  // A pattern registered for two methods shares one index, and labels are only ever appended, so
  // indexes stored in entries stay valid.
  labels_.emplace_back(label);
  return static_cast<int>(labels_.size() - 1);
}

void Router::Use(Handler handler, std::string_view label) {
  const int index = label.empty() ? -1 : LabelIndex(label);
  if (index >= 0) last_use_label_ = index;
  entries_.push_back(
      {kAllVerbs, RoutePattern::Any(), {std::move(handler)}, index, true});
}

void Router::Add(std::initializer_list<Verb> verbs, std::string_view pattern,
                 std::vector<Handler> handlers) {
  uint16_t mask = 0;
  for (Verb v : verbs) mask |= static_cast<uint16_t>(v);
  if (mask & static_cast<uint16_t>(Verb::kGet)) {
    mask |= static_cast<uint16_t>(Verb::kHead);
  }
  entries_.push_back({mask, RoutePattern(pattern), std::move(handlers),
                      LabelIndex(pattern), false});
}

void Router::Get(std::string_view pattern, std::vector<Handler> handlers) {
  Add({Verb::kGet}, pattern, std::move(handlers));
}
void Router::Post(std::string_view pattern, std::vector<Handler> handlers) {
  Add({Verb::kPost}, pattern, std::move(handlers));
}
void Router::Put(std::string_view pattern, std::vector<Handler> handlers) {
  Add({Verb::kPut}, pattern, std::move(handlers));
}
void Router::Patch(std::string_view pattern, std::vector<Handler> handlers) {
  Add({Verb::kPatch}, pattern, std::move(handlers));
}
void Router::Delete(std::string_view pattern, std::vector<Handler> handlers) {
  Add({Verb::kDelete}, pattern, std::move(handlers));
}

int Router::LabelAfter(size_t entry, Context& ctx) const {
  const uint16_t verb = static_cast<uint16_t>(ctx.verb_);
  std::vector<std::pair<std::string_view, std::string_view>> params;
  for (size_t i = entry + 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Only routes lend their label here; later Use entries are passed over even when they have
    // one.
    if (e.any || e.label < 0 || (e.verbs & verb) == 0) continue;
    if (e.pattern.Match(ctx.Path(), params)) return e.label;
  }
  return last_use_label_;
}

HandlerResult Router::Run(Context& ctx) const {
  const uint16_t verb = static_cast<uint16_t>(ctx.verb_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if ((entry.verbs & verb) == 0) continue;
    // A failed Match can leave parameters behind, and so can an earlier entry whose handlers
    // passed on.
    ctx.params_.clear();
    if (!entry.pattern.Match(ctx.Path(), ctx.params_)) continue;
    for (const Handler& handler : entry.handlers) {
      HandlerResult result = handler(ctx);
      if (!result.ok() || result.value() == Flow::kDone) {
        ctx.route_ = entry.label >= 0 ? entry.label : LabelAfter(i, ctx);
        return result;
      }
    }
  }
  ctx.route_ = last_use_label_;
  return Flow::kNext;
}

}  // namespace corvane::http_server
