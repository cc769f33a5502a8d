// What each admin command asks the server and how it shows the answer.
#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "admin/command_table.h"
#include "admin/http_client.h"
#include "admin/process.h"
#include "common/utc_time.h"

namespace corvane::admin {
namespace {

namespace json = boost::json;

// The answer of a request the server accepted, decoded.
struct Reply {
  std::string body;
  json::value value;
};

std::string ErrorText(const Answer& answer) {
  if (answer.status == 301) {
    return "the server does not offer this (switched off in its "
           "configuration)";
  }
  json::error_code ec;
  json::value v = json::parse(answer.body, ec);
  if (ec || !v.is_object()) {
    return "HTTP " + std::to_string(answer.status) +
           (answer.body.empty() ? "" : ": " + answer.body);
  }
  const json::object& o = v.as_object();
  std::string text;
  if (auto* code = o.if_contains("code"); code && code->is_string()) {
    text = std::string(code->as_string()) + ": ";
  }
  if (auto* m = o.if_contains("message"); m && m->is_string()) {
    text += std::string(m->as_string());
  } else if (auto* s = o.if_contains("status"); s && s->is_string()) {
    text += "server status " + std::string(s->as_string());
  }
  if (auto* d = o.if_contains("detail"); d && d->is_string()) {
    text += "\n" + std::string(d->as_string());
  }
  return "HTTP " + std::to_string(answer.status) + " " + text;
}

// Sends the request with the credentials; nullopt after writing the reason
// of a failure to `err`.
std::optional<Reply> Call(const Invocation& inv, std::string_view method,
                          std::string target, std::ostream& err) {
  Result<Endpoint> endpoint = ParseServer(inv.server);
  if (!endpoint) {
    err << "corvane-admin: " << endpoint.error().message << '\n';
    return std::nullopt;
  }
  endpoint->ca_file = inv.ca_file;
  endpoint->verify = !inv.insecure;
  if (!inv.api_key.empty()) {
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += "apiKey=" + UrlEncode(inv.api_key);
  }
  Result<Answer> answer = Send(*endpoint, method, target);
  if (!answer) {
    err << "corvane-admin: " << answer.error().message << '\n';
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status >= 300) {
    err << "corvane-admin: " << ErrorText(*answer) << '\n';
    return std::nullopt;
  }
  Reply reply{std::move(answer->body), nullptr};
  json::error_code ec;
  if (!reply.body.empty()) reply.value = json::parse(reply.body, ec);
  if (ec) {
    err << "corvane-admin: the server's answer is not JSON\n";
    return std::nullopt;
  }
  return reply;
}

std::string Cell(const json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  return json::serialize(*v);
}

std::string TimeCell(const json::value* v) {
  if (v == nullptr || !v->is_int64()) return Cell(v);
  return utc_time::Rfc3339(v->as_int64());
}

// One row per object of `items`, a cell per member (times as RFC 3339).
Table Rows(const json::array& items, std::vector<std::string> members,
           std::vector<std::string_view> times = {}) {
  Table table{members, {}};
  for (const json::value& item : items) {
    if (!item.is_object()) continue;
    std::vector<std::string> row;
    for (const std::string& m : members) {
      const json::value* v = item.as_object().if_contains(m);
      bool time = std::find(times.begin(), times.end(), m) != times.end();
      row.push_back(time ? TimeCell(v) : Cell(v));
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

int Show(const Invocation& inv, const Reply& reply, const Table& table,
         std::ostream& out) {
  if (inv.format == Format::kJson) {
    out << reply.body;
    if (!reply.body.ends_with('\n')) out << '\n';
  } else {
    Print(table, inv.format, out);
  }
  return 0;
}

// "?a=1&b=2" of the given command options that were set.
std::string Query(const Invocation& inv,
                  std::initializer_list<std::string_view> names,
                  std::string extra = "") {
  std::string q;
  for (std::string_view name : names) {
    auto it = inv.values.find(std::string(name));
    if (it == inv.values.end()) continue;
    q += (q.empty() ? "?" : "&") + std::string(name) + "=" +
         UrlEncode(it->second);
  }
  if (!extra.empty()) q += (q.empty() ? "?" : "&") + extra;
  return q;
}

int Leases(const Invocation& inv, std::ostream& out, std::ostream& err) {
  bool paged = inv.values.contains("search") || inv.values.contains("pool") ||
               inv.values.contains("limit");
  std::string target = "/api/floating-licenses";
  if (paged) {
    // A search or a pool without a limit shows the largest page.
    target += Query(inv, {"search", "pool", "limit"},
                    inv.values.contains("limit") ? "" : "limit=1000");
  }
  std::optional<Reply> reply = Call(inv, "GET", target, err);
  if (!reply) return kExitFailed;
  const json::value* rows = &reply->value;
  if (paged && reply->value.is_object()) {
    rows = reply->value.as_object().if_contains("rows");
  }
  if (rows == nullptr || !rows->is_array()) {
    err << "corvane-admin: unexpected answer\n";
    return kExitFailed;
  }
  Table table = Rows(rows->as_array(),
                     {"id", "hostname", "ip", "pool", "os", "offline",
                      "clientVersion", "expiresAt"},
                     {"expiresAt"});
  if (paged && inv.format == Format::kTable && reply->value.is_object()) {
    err << table.rows.size() << " of "
        << Cell(reply->value.as_object().if_contains("total"))
        << " matching leases\n";
  }
  return Show(inv, *reply, table, out);
}

int Revoke(const Invocation& inv, std::ostream& out, std::ostream& err) {
  // Without credentials the server takes it as the client's own drop, and
  // records no revoke.
  if (inv.api_key.empty()) {
    err << "corvane-admin: revoke needs the API key (--api-key-file or "
           "CORVANE_API_KEY)\n";
    return kExitUsage;
  }
  int failed = 0;
  for (const std::string& id : inv.args) {
    if (Call(inv, "DELETE", "/api/floating-licenses/" + UrlEncode(id), err)) {
      out << "Revoked " << id << '\n';
    } else {
      err << "corvane-admin: lease " << id << " was not revoked\n";
      ++failed;
    }
  }
  return failed == 0 ? 0 : kExitFailed;
}

int ListCommand(const Invocation& inv, std::string target,
                std::vector<std::string> members,
                std::vector<std::string_view> times, std::ostream& out,
                std::ostream& err) {
  std::optional<Reply> reply = Call(inv, "GET", std::move(target), err);
  if (!reply) return kExitFailed;
  if (!reply->value.is_array()) {
    err << "corvane-admin: unexpected answer\n";
    return kExitFailed;
  }
  return Show(inv, *reply, Rows(reply->value.as_array(), members, times), out);
}

int Pools(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return ListCommand(inv, "/api/server/pools",
                     {"name", "seats", "inUse", "offlineInUse", "denied"}, {},
                     out, err);
}

int Usage(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return ListCommand(
      inv, "/api/usage" + Query(inv, {"step", "from", "to", "pool"}),
      {"at", "pool", "peak", "takes", "renews", "drops", "lapses", "denials"},
      {"at"}, out, err);
}

int Events(const Invocation& inv, std::ostream& out, std::ostream& err) {
  return ListCommand(
      inv, "/api/events" + Query(inv, {"type", "from", "to", "pool", "limit"}),
      {"at", "type", "id", "pool", "ip", "hostname", "offline"}, {"at"}, out,
      err);
}

// One row per member of an object answer.
Table Members(const json::value& value) {
  Table table{{"name", "value"}, {}};
  if (!value.is_object()) return table;
  for (const auto& member : value.as_object()) {
    std::string cell = Cell(&member.value());
    if (member.value().is_array()) {
      cell.clear();
      for (const json::value& v : member.value().as_array()) {
        cell += (cell.empty() ? "" : " ") + Cell(&v);
      }
    }
    table.rows.push_back({std::string(member.key()), cell});
  }
  return table;
}

int Reload(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::optional<Reply> reply = Call(inv, "POST", "/api/server/reload", err);
  if (!reply) return kExitFailed;
  return Show(inv, *reply, Members(reply->value), out);
}

int Health(const Invocation& inv, std::ostream& out, std::ostream& err) {
  std::optional<Reply> reply = Call(inv, "GET", "/api/server/health", err);
  if (!reply) return kExitFailed;
  return Show(inv, *reply, Members(reply->value), out);
}

int CheckConfig(const Invocation& inv, std::ostream& out, std::ostream& err) {
  // The server's own check: the same reader and checks as its start.
  Result<int> code =
      RunSibling(inv.self, "corvane", {"--check-config", "-c", inv.args[0]});
  if (!code) {
    err << "corvane-admin: " << code.error().message << '\n';
    return kExitFailed;
  }
  out.flush();
  return *code;
}

int NotOffered(const Invocation& inv, std::ostream&, std::ostream& err) {
  err << "corvane-admin: the server does not offer " << inv.command << " yet\n";
  return kExitFailed;
}

}  // namespace

std::span<const Command> Commands() {
  static const std::vector<Command> commands = {
      {"leases",
       "",
       "List the live leases",
       {{"search",
         "only leases with this text in hostname, ip, os, "
         "version or id"},
        {"pool", "only the leases of this seat pool"},
        {"limit", "at most this many (1 to 1000)"}},
       0,
       0,
       Leases},
      {"revoke", "ID...", "Revoke leases by their ids", {}, 1, -1, Revoke},
      {"pools", "", "Seat pools and their use", {}, 0, 0, Pools},
      {"usage",
       "",
       "Usage history per pool",
       {{"step", "minute, hour (default) or day"},
        {"from", "start, Unix seconds (default 24 hours ago)"},
        {"to", "end, Unix seconds (default now)"},
        {"pool", "only this pool"}},
       0,
       0,
       Usage},
      {"events",
       "",
       "Lease events, newest first",
       {{"type", "take, drop, revoke, lapse or deny"},
        {"from", "start, Unix seconds"},
        {"to", "end, Unix seconds"},
        {"pool", "only this pool"},
        {"limit", "at most this many (default 1000)"}},
       0,
       0,
       Events},
      {"reload",
       "",
       "Make the server read its configuration file again",
       {},
       0,
       0,
       Reload},
      {"health",
       "",
       "The server's health (exit 1 unless healthy)",
       {},
       0,
       0,
       Health},
      {"check-config",
       "FILE",
       "Check a configuration file as a start would (runs the corvane "
       "executable beside this one)",
       {},
       1,
       1,
       CheckConfig},
      {"audit",
       "",
       "The audit trail (not offered by the server yet)",
       {},
       0,
       -1,
       NotOffered},
      {"reports",
       "top|denials|utilisation",
       "Usage reports (not offered by the server yet)",
       {},
       0,
       -1,
       NotOffered},
  };
  return commands;
}

}  // namespace corvane::admin
