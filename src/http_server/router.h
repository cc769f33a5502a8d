// Router: the ordered handler chain. Entries run in registration order; an
// entry applies when its methods include the request's and its pattern
// matches the path. Patterns match without regard to letter case, ignore
// trailing slashes, compare the path as sent (no percent-decoding), and
// ":name" stands for one non-empty segment.
#ifndef CORVANE_HTTP_SERVER_ROUTER_H_
#define CORVANE_HTTP_SERVER_ROUTER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/context.h"
#include "http_server/handler.h"

namespace corvane::http_server {

// A path pattern compiled once at registration.
class RoutePattern {
 public:
  explicit RoutePattern(std::string_view pattern);
  static RoutePattern Any() { return RoutePattern(); }

  // On a match, appends the parameters (views into `path`) to `params`.
  bool Match(
      std::string_view path,
      std::vector<std::pair<std::string_view, std::string_view>>& params) const;

 private:
  RoutePattern() : any_(true) {}
  struct Piece {
    bool is_param;
    std::string text;  // lower-case literal, or the parameter name
  };
  bool any_ = false;
  std::vector<Piece> pieces_;
};

// Each entry has a label for the metrics: a route's pattern as registered,
// or the label given to Use; a filter (Use without a label) that answers a
// request lends it the label of the first later route that matches it, or
// the last label given to Use when none does.
class Router {
 public:
  // For every path and method.
  void Use(Handler handler, std::string_view label = {});
  // GET routes answer HEAD too.
  void Add(std::initializer_list<Verb> verbs, std::string_view pattern,
           std::vector<Handler> handlers);
  void Get(std::string_view pattern, std::vector<Handler> handlers);
  void Post(std::string_view pattern, std::vector<Handler> handlers);
  void Put(std::string_view pattern, std::vector<Handler> handlers);
  void Patch(std::string_view pattern, std::vector<Handler> handlers);
  void Delete(std::string_view pattern, std::vector<Handler> handlers);

  // Runs the chain: kDone when a handler answered, kNext when every entry
  // passed the request on, or the first error.
  HandlerResult Run(Context& ctx) const;

  // The distinct labels, in the order they were first registered; a
  // context's Route() indexes them.
  const std::vector<std::string>& Labels() const { return labels_; }

 private:
  struct Entry {
    uint16_t verbs;
    RoutePattern pattern;
    std::vector<Handler> handlers;
    int label;  // index into labels_, or -1 for a filter
    bool any;   // matches every path
  };
  int LabelIndex(std::string_view label);
  // The label a filter's answer is counted under.
  int LabelAfter(size_t entry, Context& ctx) const;

  std::vector<Entry> entries_;
  std::vector<std::string> labels_;
  int last_use_label_ = -1;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_ROUTER_H_
