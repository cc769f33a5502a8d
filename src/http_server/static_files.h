// The handler that serves the embedded dashboard files as a read-only
// directory: GET and HEAD only, "index.html" for a directory, and status 404
// with the request passed on when nothing exists at the path. What it
// serves may not be shown in another site's frame. A file compressed at
// build time is sent compressed to a request whose Accept-Encoding takes
// that coding (with Content-Encoding and Vary); any other request gets the
// plain bytes and no added header.
#ifndef CORVANE_HTTP_SERVER_STATIC_FILES_H_
#define CORVANE_HTTP_SERVER_STATIC_FILES_H_

#include <string_view>

#include "http_server/embedded_files.h"
#include "http_server/handler.h"

namespace corvane::http_server {

// `files` is the null-terminated table; paths are relative to the root.
Handler StaticFiles(const EmbeddedFile* files);

// The one file at `path` of the table (GET and HEAD), for a route of its
// own; passes the request on when the table has no such file.
Handler StaticFile(const EmbeddedFile* files, std::string_view path);

enum class ContentCoding { kIdentity, kGzip, kBrotli };

// The coding to send for `accept_encoding` (the request header's value)
// among those the file has: the one with the highest weight, brotli before
// gzip at equal weight, identity when neither is acceptable.
ContentCoding PickCoding(std::string_view accept_encoding, bool has_gzip,
                         bool has_brotli);

// The content type for a file name, by its extension (any letter case);
// "application/octet-stream" for an extension not in the table.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_STATIC_FILES_H_
