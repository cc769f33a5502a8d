// Reads compiled zone files (the "TZif" form, versions 1 to 4): the list of
// offset changes is all a report needs; the rule text at the file's end,
// for times past the list, is not applied.
#include "common/time_zone.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::time_zone {
namespace {

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Letters, digits and "/_-+" in parts that are neither empty nor dots, so
// a name can only name a file below the zone directory.
bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  size_t part = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view p = name.substr(part, i - part);
      if (p.empty() || p[0] == '.' || p[0] == '-') return false;
      part = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// "+HH:MM" or "-HH:MM" after "UTC", up to 14 hours either way.
bool ParseFixed(std::string_view text, int64_t* offset) {
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') ||
      text[3] != ':') {
    return false;
  }
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return false;
  const int64_t h = (text[1] - '0') * 10 + (text[2] - '0');
  const int64_t m = (text[4] - '0') * 10 + (text[5] - '0');
  if (h > 14 || m > 59 || h * 60 + m > 14 * 60) return false;
  *offset = (text[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Has(size_t n) const { return data_.size() - at_ >= n; }
  int64_t Signed(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      v = (v << 8) | static_cast<unsigned char>(data_[at_ + i]);
    }
    at_ += width;
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  uint8_t Byte() { return static_cast<unsigned char>(data_[at_++]); }
  void Skip(size_t n) { at_ += n; }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

struct Counts {
  uint64_t isut, isstd, leap, time, type, chars;
};

bool ReadHeader(Reader& r, char* version, Counts* c) {
  if (!r.Has(44)) return false;
  r.Skip(4);  // "TZif", checked by the caller
  *version = static_cast<char>(r.Byte());
  r.Skip(15);
  uint64_t* fields[] = {&c->isut, &c->isstd, &c->leap,
                        &c->time, &c->type,  &c->chars};
  for (uint64_t* f : fields) *f = static_cast<uint32_t>(r.Signed(4));
  return c->type >= 1 && c->type <= 256 && c->time <= 100'000;
}

uint64_t BodySize(const Counts& c, size_t width) {
  return c.time * (width + 1) + c.type * 6 + c.chars + c.leap * (width + 4) +
         c.isstd + c.isut;
}

}  // namespace

std::filesystem::path SystemZoneDirectory() {
#ifdef _WIN32
  return {};
#else
  return "/usr/share/zoneinfo";
#endif
}

Result<Zone> Zone::Named(std::string_view name,
                         const std::filesystem::path& directory) {
  Zone zone;
  if (name == "UTC" || name == "Etc/UTC") return zone;
  if (name.substr(0, 3) == "UTC" && name.size() > 3) {
    if (!ParseFixed(name.substr(3), &zone.initial_)) {
      return Error{"a fixed offset is written UTC+HH:MM or UTC-HH:MM"};
    }
    return zone;
  }
  if (!IsZoneName(name)) return Error{"not a time zone name"};
  if (directory.empty()) {
    return Error{"no zone database here: use UTC or UTC+HH:MM"};
  }
  const std::filesystem::path file = directory / std::string(name);
  std::error_code ec;
  // A directory would make the stream throw.
  if (!std::filesystem::is_regular_file(file, ec)) {
    return Error{"no such time zone"};
  }
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) {
    return Error{"no such time zone"};
  }
  Reader r(data);
  char version = 0;
  Counts c{};
  if (!ReadHeader(r, &version, &c)) return Error{"a damaged zone file"};
  size_t width = 4;
  if (version >= '2') {  // the 64-bit block follows the 32-bit one
    if (!r.Has(BodySize(c, 4))) return Error{"a damaged zone file"};
    r.Skip(BodySize(c, 4));
    if (!r.Has(4) || !ReadHeader(r, &version, &c)) {
      return Error{"a damaged zone file"};
    }
    width = 8;
  }
  if (!r.Has(BodySize(c, width))) return Error{"a damaged zone file"};
  std::vector<int64_t> changes(c.time);
  for (int64_t& t : changes) t = r.Signed(width);
  std::vector<uint8_t> kinds(c.time);
  for (uint8_t& k : kinds) k = r.Byte();
  std::vector<int64_t> offsets(c.type);
  for (int64_t& o : offsets) {
    o = r.Signed(4);
    r.Skip(2);
  }
  zone.initial_ = offsets[0];
  for (size_t i = 0; i < changes.size(); ++i) {
    if (kinds[i] >= offsets.size()) return Error{"a damaged zone file"};
    if (i > 0 && changes[i] <= changes[i - 1]) continue;
    zone.changes_.push_back(changes[i]);
    zone.offsets_.push_back(offsets[kinds[i]]);
  }
  return zone;
}

int64_t Zone::OffsetAt(int64_t utc) const {
  auto it = std::upper_bound(changes_.begin(), changes_.end(), utc);
  if (it == changes_.begin()) return initial_;
  return offsets_[static_cast<size_t>(it - changes_.begin()) - 1];
}

Local Zone::LocalAt(int64_t utc) const {
  const int64_t local = utc + OffsetAt(utc);
  Local l;
  l.Day = FloorDiv(local, kDay);
  const int64_t second = local - l.Day * kDay;
  l.Hour = static_cast<int>(second / 3600);
  l.Minute = static_cast<int>(second % 3600 / 60);
  // 1970-01-01 was a Thursday (3 counting from Monday).
  l.Weekday = static_cast<int>(((l.Day + 3) % 7 + 7) % 7);
  return l;
}

int64_t Zone::DayStart(int64_t utc) const {
  const int64_t day = LocalAt(utc).Day;
  const int64_t midnight = day * kDay;
  // Local midnight under the offset of now or of midnight itself; the
  // first that lies in the day and has the day before just before it.
  for (int64_t offset : {OffsetAt(utc), OffsetAt(midnight - OffsetAt(utc))}) {
    const int64_t t = midnight - offset;
    if (t <= utc && LocalAt(t).Day == day && LocalAt(t - 1).Day < day) {
      return t;
    }
  }
  // Midnight was skipped (the clocks went forward at it): the day starts
  // at that change.
  auto it = std::upper_bound(changes_.begin(), changes_.end(), utc);
  while (it != changes_.begin()) {
    --it;
    if (LocalAt(*it - 1).Day < day) return *it;
  }
  return midnight - initial_;
}

int64_t Zone::NextDayStart(int64_t utc) const {
  // Two hours past a plain day's length lands in the next day whether the
  // day has 23, 24 or 25 hours.
  return DayStart(DayStart(utc) + kDay + 2 * 3600);
}

}  // namespace corvane::time_zone
