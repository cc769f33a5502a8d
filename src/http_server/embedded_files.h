// The dashboard file set built into the executable: a null-terminated table
// of (path relative to the "public" folder, bytes, size), each with the same
// bytes compressed at build time where that made them smaller (a table
// written by hand may leave those out).
#ifndef CORVANE_HTTP_SERVER_EMBEDDED_FILES_H_
#define CORVANE_HTTP_SERVER_EMBEDDED_FILES_H_

#include <cstddef>

namespace corvane::http_server {

struct EmbeddedFile {
  const char* path;
  const char* data;
  size_t size;
  const char* gzip = nullptr;
  size_t gzip_size = 0;
  const char* brotli = nullptr;
  size_t brotli_size = 0;
};

// Defined in the generated sources of the embedded folders: the dashboard,
// and the API description (openapi.json, api-docs.html).
const EmbeddedFile* EmbeddedPublicFiles();
const EmbeddedFile* EmbeddedApiFiles();

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_EMBEDDED_FILES_H_
