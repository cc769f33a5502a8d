// Embedded static files: an index built once, then look-ups by path.
#include "http_server/static_files.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "common/ascii.h"
#include "http_server/context.h"

namespace corvane::http_server {
namespace {

// Turns a table of embedded files into an index by path and answers requests with a file, a
// directory's index.html or a generated listing. StaticFiles builds the index once and its handler
// shares it for as long as the handler lives, while StaticFile looks its one file up when the
// handler is made. Both send files through ServeFile, which asks PickCoding which stored form to
// send and ContentTypeFor for the type. Index and handlers keep pointers into the table, so the
// table must outlive them.
struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"ico", "image/x-icon"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
};

// Every file by "/path", and every directory by "/dir" ("/" for the root)
// with the names of its entries, directories ending in "/".
struct FileIndex {
  // Keys start with "/", values point into the caller's table.
  std::unordered_map<std::string, const EmbeddedFile*> files;
  // The set keeps a listing sorted and holds "fonts/" once, however many files lie below it.
  std::map<std::string, std::set<std::string>> directories;
};

// For "/a/b/c.js": "/" lists "a/", "/a" lists "b/", "/a/b" lists "c.js".
void AddToDirectories(FileIndex& index, std::string_view path) {
  // Needs a path that starts with "/", since the scan begins at 1. For "/a/b/c.js" the slashes
  // found are at 2 and 4, so dir goes from "/" to "/a" to "/a/b".
  std::string dir = "/";
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      index.directories[dir].insert(std::string(path.substr(start)));
      return;
    }
    index.directories[dir].insert(
        std::string(path.substr(start, slash - start)) + "/");
    dir = std::string(path.substr(0, slash));
    start = slash + 1;
  }
}

std::shared_ptr<const FileIndex> BuildIndex(const EmbeddedFile* files) {
  auto index = std::make_shared<FileIndex>();
  // Creates the root even for a null or empty table, so "/" gives an empty listing and not a 404.
  index->directories["/"];
  for (const EmbeddedFile* f = files; f != nullptr && f->path != nullptr; ++f) {
    std::string path = "/";
    path += f->path;
    // With a duplicate path, emplace keeps the first entry.
    index->files.emplace(path, f);
    AddToDirectories(*index, path);
  }
  return index;
}

// The files served here are the dashboard, whose buttons act (Revoke): no
// other site may show them in a frame and trick a click. Both headers, since
// older browsers know only X-Frame-Options, and a CSP in a meta element
// cannot carry frame-ancestors.
void RefuseFraming(Context& ctx) {
  ctx.SetHeader("X-Frame-Options", "DENY");
  ctx.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
}

Flow ServeListing(Context& ctx, const std::string& dir,
                  const std::set<std::string>& entries) {
  RefuseFraming(ctx);
  std::string html = "<!doctype html><title>" + dir + "</title><ul>";
  // Links carry the full path because the page may be asked for as "/assets": a bare "logo.png"
  // there would resolve to "/logo.png". The root is a special case to avoid "//logo.png".
  std::string base = dir == "/" ? "/" : dir + "/";
  for (const std::string& name : entries) {
    html += "<li><a href=\"" + base + name + "\">" + name + "</a></li>";
  }
  html += "</ul>";
  return ctx.SendString(200, std::move(html), "text/html; charset=utf-8");
}

// A coding's weight among its parameters ("q=0.5"), in thousandths: "0",
// "0.xyz", "1", "1.000". Without one, or with one that cannot be read, 1000,
// so that a malformed weight never turns a coding off.
int Weight(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = ascii::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? "" : params.substr(semi + 1);
    // Other parameters are skipped, and so is a bare "q=", which is too short to hold a value.
    if (param.size() < 3 || ascii::ToLower(param[0]) != 'q' ||
        param[1] != '=') {
      continue;
    }
    const std::string_view v = param.substr(2);
    if (v == "1" || v.starts_with("1.")) return 1000;
    if (v.empty() || v[0] != '0') return 1000;
    int thousandths = 0;
    // "0.5" gives 5 * 100 = 500 and "0.001" gives 1. Digits after the third are ignored, and a
    // plain "0" skips the loop and stays 0.
    for (size_t i = 2, scale = 100; i < v.size() && i < 5; ++i, scale /= 10) {
      if (v[1] != '.' || v[i] < '0' || v[i] > '9') return 1000;
      thousandths += (v[i] - '0') * static_cast<int>(scale);
    }
    return thousandths;
  }
  return 1000;
}

Flow ServeFile(Context& ctx, const EmbeddedFile& file) {
  RefuseFraming(ctx);
  std::string_view bytes(file.data, file.size);
  const bool has_gzip = file.gzip != nullptr,
             has_brotli = file.brotli != nullptr;
  const std::string_view accept = ctx.Header("Accept-Encoding");
  // Vary goes with a compressed answer only: a cache that keeps a plain one
  // for everybody hands out bytes every client can read.
  if ((has_gzip || has_brotli) && !accept.empty()) {
    switch (PickCoding(accept, has_gzip, has_brotli)) {
      case ContentCoding::kBrotli:
        ctx.SetHeader("Content-Encoding", "br");
        ctx.SetHeader("Vary", "Accept-Encoding");
        bytes = std::string_view(file.brotli, file.brotli_size);
        break;
      case ContentCoding::kGzip:
        ctx.SetHeader("Content-Encoding", "gzip");
        ctx.SetHeader("Vary", "Accept-Encoding");
        bytes = std::string_view(file.gzip, file.gzip_size);
        break;
      case ContentCoding::kIdentity:
        break;
    }
  }
  // The type comes from the original path even for compressed bytes: Content-Encoding names the
  // coding separately.
  return ctx.SendStaticBytes(200, ContentTypeFor(file.path), bytes);
}

}  // namespace

// Collects a weight for each coding, then lets "*" fill in those not named. "br;q=0.5, gzip;q=0.8"
// gives 500 against 800, so gzip wins if the file has it.
ContentCoding PickCoding(std::string_view accept_encoding, bool has_gzip,
                         bool has_brotli) {
  // Not named must differ from 0: in "br;q=0, *" the star may raise gzip but not the refused
  // brotli.
  int gzip = -1, brotli = -1, any = -1;  // -1: not named
  for (std::string_view rest = accept_encoding; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = ascii::TrimBlanks(item.substr(0, semi));
    const int weight =
        semi == std::string_view::npos ? 1000 : Weight(item.substr(semi + 1));
    if (ascii::EqualsIgnoreCase(coding, "gzip") ||
        ascii::EqualsIgnoreCase(coding, "x-gzip")) {
      // Naming a coding twice, or as both gzip and x-gzip, keeps the higher weight.
      gzip = std::max(gzip, weight);
    } else if (ascii::EqualsIgnoreCase(coding, "br")) {
      brotli = std::max(brotli, weight);
    } else if (coding == "*") {
      any = std::max(any, weight);
    }
  }
  if (gzip < 0) gzip = any;
  if (brotli < 0) brotli = any;
  // Runs after the star is applied, so "*" cannot choose a form the file lacks.
  if (!has_gzip) gzip = 0;
  if (!has_brotli) brotli = 0;
  // The test for > 0 matters when both weights are 0, as the tie would otherwise pick brotli.
  if (brotli > 0 && brotli >= gzip) return ContentCoding::kBrotli;
  if (gzip > 0) return ContentCoding::kGzip;
  return ContentCoding::kIdentity;
}

std::string_view ContentTypeFor(std::string_view file_name) {
  // Only the last path component counts, so the dot in "dir.html/file" is no extension.
  size_t slash = file_name.rfind('/');
  std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot + 1);
    for (const ContentType& entry : kContentTypes) {
      if (ascii::EqualsIgnoreCase(ext, entry.extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

Handler StaticFiles(const EmbeddedFile* files) {
  std::shared_ptr<const FileIndex> index = BuildIndex(files);
  return [index](Context& ctx) -> HandlerResult {
    // Other methods pass on with the status untouched.
    if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return Flow::kNext;
    // Trailing slashes go, so "/docs/" finds the key "/docs"; the size check keeps "/" itself.
    std::string path(ctx.Path());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // An exact key look-up, with no file system behind it: ".." is not resolved and letter case
    // counts.
    if (auto file = index->files.find(path); file != index->files.end()) {
      return ServeFile(ctx, *file->second);
    }
    auto dir = index->directories.find(path);
    if (dir == index->directories.end()) {
      // The status is set but the request goes on, so a later handler can see the 404 and still
      // answer.
      ctx.SetStatus(404);
      return Flow::kNext;
    }
    std::string index_path = (path == "/" ? "" : path) + "/index.html";
    if (auto file = index->files.find(index_path); file != index->files.end()) {
      return ServeFile(ctx, *file->second);
    }
    return ServeListing(ctx, path, dir->second);
  };
}

Handler StaticFile(const EmbeddedFile* files, std::string_view path) {
  const EmbeddedFile* found = nullptr;
  for (const EmbeddedFile* f = files; f != nullptr && f->path != nullptr; ++f) {
    // No early exit, so the last of several equal paths wins. The path is compared as the table
    // has it, without a leading "/", and is not needed after this loop.
    if (f->path == path) found = f;
  }
  return [found](Context& ctx) -> HandlerResult {
    if (found == nullptr) return Flow::kNext;
    return ServeFile(ctx, *found);
  };
}

}  // namespace corvane::http_server
