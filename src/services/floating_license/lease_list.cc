#include "services/floating_license/lease_list.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "models/seat_pool.h"
#include "services/floating_license/case_fold.h"
#include "services/floating_license/floating_license.h"
#include "services/lease_json/lease_json.h"

namespace corvane::floating_license {
namespace {

using repository::EndSnapshotOnExit;
using repository::LeaseSlots;
using repository::LeaseTable;
using repository::LockHolder;
using repository::PackedLease;
using repository::PackedText;
using repository::TableSnapshot;

constexpr std::pair<std::string_view, ListSort> kSorts[] = {
    {"hostname", ListSort::kHostname},
    {"ip", ListSort::kIp},
    {"os", ListSort::kOs},
    {"createdAt", ListSort::kCreatedAt},
    {"updatedAt", ListSort::kUpdatedAt},
    {"expiresAt", ListSort::kExpiresAt},
    {"pool", ListSort::kPool},
};

// Each pool's place among the pools by name (byte order), by pool index:
// the sort key of a lease's pool.
std::vector<int64_t> PoolRanks() {
  std::vector<models::PoolIndex> order(models::PoolCount());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<models::PoolIndex>(i);
  }
  std::stable_sort(order.begin(), order.end(), [](auto a, auto b) {
    return models::PoolAt(a).Name < models::PoolAt(b).Name;
  });
  std::vector<int64_t> rank(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    rank[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);
  }
  return rank;
}

// Plain digits; a number too big for size_t is the largest (an offset past
// every lease).
std::optional<size_t> ParseCount(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  size_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (at != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return std::numeric_limits<size_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool IsAscii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// ASCII letters lowered; every other byte as it is.
void AsciiLower(std::string_view text, std::string& out) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(
        c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

// The texts a search looks in.
constexpr PackedText::Index kSearched[] = {PackedText::kHostname,
                                           PackedText::kIp,
                                           PackedText::kOs,
                                           PackedText::kOsVersion,
                                           PackedText::kClientVersion,
                                           PackedText::kId};

// Sort keys. Ties keep slot order, in both directions, so that paging
// through a sorted list shows each lease once.
struct NumberKey {
  int64_t key;
  uint32_t slot;
};

// A text key: its first 8 folded bytes as a big-endian number, then the
// folded text (at most kTextKeyBytes) at `at` in the arena.
struct TextKey {
  uint64_t prefix;
  uint32_t at;
  uint32_t slot;
};
constexpr size_t kTextKeyBytes = 64;
// Keys are collected under the lock, a piece at a time: reserved for every
// slot up front (address space until written), a vector of a million keys
// is never copied to grow while the lock is held. Texts longer than this
// on average may still grow the arena.
constexpr size_t kArenaBytesPerKey = 24;

class PageQuery {
 public:
  explicit PageQuery(const ListQuery& q)
      : q_(q), needle_(SimpleFoldKey(q.Search)) {
    end_ = q.Limit > std::numeric_limits<size_t>::max() - q.Offset
               ? std::numeric_limits<size_t>::max()
               : q.Offset + q.Limit;
    if (q.Pool) {
      pool_unknown_ = true;
      for (size_t i = 0; i < models::PoolCount(); ++i) {
        const auto index = static_cast<models::PoolIndex>(i);
        if (models::PoolAt(index).Name == *q.Pool) {
          pool_ = index;
          pool_unknown_ = false;
        }
      }
    }
  }

  // The slots of the moment: keys are reserved for all of them.
  void SetSlots(size_t slots) { slots_ = slots; }

  bool Sorted() const { return q_.Sort != ListSort::kSlot || q_.Descending; }
  bool MatchesNothing() const { return pool_unknown_; }

  // The matching leases' count at `now` when the pools' counts give it
  // without a pass (no search).
  std::optional<int64_t> CountedTotal(const LeaseSlots& slots,
                                      int64_t now) const {
    if (!needle_.empty()) return std::nullopt;
    return pool_ ? slots.LiveIn(*pool_, now) : slots.LiveCount(now);
  }

  bool Matches(const PackedLease& r) {
    if (pool_ && r.Pool() != *pool_) return false;
    if (needle_.empty()) return true;
    r.ViewTexts(texts_);
    for (PackedText::Index i : kSearched) {
      if (ContainsFolded(texts_[i], needle_, scratch_)) return true;
    }
    return false;
  }

  // Runs the query over `source`: its Visit(each) calls each(slot, record)
  // for the next piece of live records and says whether more follow; its
  // Read(slots) answers copies of those slots' records of the moment (null
  // for one no longer live then).
  template <typename Source>
  std::string Run(Source& source, std::optional<int64_t> counted) {
    if (!Sorted()) return RunInSlotOrder(source, counted);
    switch (q_.Sort) {
      case ListSort::kHostname:
        return RunByText(source, PackedText::kHostname);
      case ListSort::kIp:
        return RunByText(source, PackedText::kIp);
      case ListSort::kOs:
        return RunByText(source, PackedText::kOs);
      case ListSort::kCreatedAt:
        return RunByField(source, &PackedLease::CreatedAt);
      case ListSort::kUpdatedAt:
        return RunByField(source, &PackedLease::UpdatedAt);
      case ListSort::kExpiresAt:
        return RunByField(source, &PackedLease::ExpiresAt);
      case ListSort::kPool: {
        const std::vector<int64_t> rank = PoolRanks();
        return RunByNumber(source, [&rank](uint32_t, const PackedLease& r) {
          const auto at = static_cast<size_t>(r.Pool());
          return at < rank.size() ? rank[at] : static_cast<int64_t>(at);
        });
      }
      case ListSort::kSlot:
        break;
    }
    // Slot order, descending.
    return RunByNumber(source, [](uint32_t slot, const PackedLease&) {
      return static_cast<int64_t>(slot);
    });
  }

  static std::string Answer(int64_t total, std::string_view rows) {
    std::string out = "{\"total\":" + std::to_string(total) + ",\"rows\":[";
    out.append(rows);
    out.append("]}");
    return out;
  }

 private:
  template <typename Source>
  std::string RunInSlotOrder(Source& source, std::optional<int64_t> counted) {
    std::vector<PackedLease> page;
    size_t seen = 0;
    for (bool more = true; more;) {
      more = source.Visit([&](uint32_t, PackedLease& r) {
        if (!Matches(r)) return;
        if (seen >= q_.Offset && seen < end_) page.push_back(std::move(r));
        ++seen;
      });
      // With the total known, the slots past the page need no visit.
      if (counted && seen >= end_) break;
    }
    std::string rows;
    lease_json::AdminViewWriter writer(rows);
    for (const PackedLease& r : page) writer.Append(r);
    writer.Finish();
    return Answer(counted ? *counted : static_cast<int64_t>(seen), rows);
  }

  template <typename Source>
  std::string RunByField(Source& source,
                         int64_t (PackedLease::*field)() const) {
    return RunByNumber(source, [field](uint32_t, const PackedLease& r) {
      return (r.*field)();
    });
  }

  // `key(slot, record)` is the lease's sort key.
  template <typename Source, typename Key>
  std::string RunByNumber(Source& source, const Key& key) {
    std::vector<NumberKey> keys;
    keys.reserve(slots_);
    for (bool more = true; more;) {
      more = source.Visit([&](uint32_t slot, const PackedLease& r) {
        if (!Matches(r)) return;
        keys.push_back({key(slot, r), slot});
      });
    }
    const bool desc = q_.Descending;
    return Page(source, keys, [desc](const NumberKey& a, const NumberKey& b) {
      if (a.key != b.key) return desc ? a.key > b.key : a.key < b.key;
      return a.slot < b.slot;
    });
  }

  template <typename Source>
  std::string RunByText(Source& source, PackedText::Index text) {
    std::vector<TextKey> keys;
    keys.reserve(slots_);
    std::string arena(1, '\0');
    arena.reserve(1 + slots_ * kArenaBytesPerKey);
    for (bool more = true; more;) {
      more = source.Visit([&](uint32_t slot, const PackedLease& r) {
        if (!Matches(r)) return;
        r.ViewTexts(texts_);
        std::string_view t = texts_[text];
        if (IsAscii(t)) {
          AsciiLower(t.substr(0, kTextKeyBytes), scratch_);
        } else {
          scratch_ = SimpleFoldKey(t);
          if (scratch_.size() > kTextKeyBytes) scratch_.resize(kTextKeyBytes);
        }
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) {
          prefix = prefix << 8 | (i < scratch_.size()
                                      ? static_cast<unsigned char>(scratch_[i])
                                      : 0u);
        }
        // Past 4 GiB of keys (some 66 million matching leases) the rest
        // sort by their first 8 bytes only: the empty key at 0.
        if (arena.size() + 1 + scratch_.size() > UINT32_MAX) {
          keys.push_back({prefix, 0, slot});
          return;
        }
        keys.push_back({prefix, static_cast<uint32_t>(arena.size()), slot});
        arena.push_back(static_cast<char>(scratch_.size()));
        arena.append(scratch_);
      });
    }
    const bool desc = q_.Descending;
    const char* base = arena.data();
    return Page(source, keys, [desc, base](const TextKey& a, const TextKey& b) {
      int order = a.prefix < b.prefix ? -1 : a.prefix > b.prefix ? 1 : 0;
      if (order == 0) {
        std::string_view x(base + a.at + 1,
                           static_cast<unsigned char>(base[a.at]));
        std::string_view y(base + b.at + 1,
                           static_cast<unsigned char>(base[b.at]));
        order = x.compare(y);
      }
      if (order != 0) return desc ? order > 0 : order < 0;
      return a.slot < b.slot;
    });
  }

  // Orders only as much of `keys` as the page needs, then writes the page's
  // records as they were at the moment.
  template <typename Source, typename Key, typename Less>
  std::string Page(Source& source, std::vector<Key>& keys, Less less) {
    const size_t n = keys.size();
    std::string rows;
    if (q_.Offset < n) {
      const size_t stop = std::min(end_, n);
      if (q_.Offset > 0) {
        std::nth_element(keys.begin(), keys.begin() + q_.Offset, keys.end(),
                         less);
      }
      std::partial_sort(keys.begin() + q_.Offset, keys.begin() + stop,
                        keys.end(), less);
      std::vector<uint32_t> wanted;
      wanted.reserve(stop - q_.Offset);
      for (size_t i = q_.Offset; i < stop; ++i) wanted.push_back(keys[i].slot);
      lease_json::AdminViewWriter writer(rows);
      for (const std::optional<PackedLease>& r : source.Read(wanted)) {
        if (r) writer.Append(*r);
      }
      writer.Finish();
    }
    return Answer(static_cast<int64_t>(n), rows);
  }

  const ListQuery& q_;
  const std::string needle_;
  size_t end_ = 0;
  size_t slots_ = 0;
  std::optional<models::PoolIndex> pool_;
  bool pool_unknown_ = false;
  std::string_view texts_[std::size(repository::kPackedTexts)];
  std::string scratch_;
};

// The moment through a snapshot, a piece at a time: each piece is copied
// under one short holding of the lock, then matched, keyed and written
// outside it, so a search over a million leases never keeps a take or renew
// waiting for more than one piece's copying.
class SnapshotSource {
 public:
  SnapshotSource(LeaseTable& table, TableSnapshot& snapshot, int64_t now)
      : table_(table), snapshot_(snapshot), now_(now) {}

  template <typename Each>
  bool Visit(Each&& each) {
    records_.clear();
    slots_.clear();
    const bool more = table_.WithLock(LockHolder::kPage, [&](LeaseSlots&) {
      return snapshot_.Copy(kPageChunkSlots, repository::kPieceBytes, now_,
                            &records_, &slots_);
    });
    for (size_t i = 0; i < records_.size(); ++i) each(slots_[i], records_[i]);
    return more;
  }

  std::vector<std::optional<PackedLease>> Read(
      const std::vector<uint32_t>& wanted) {
    std::vector<std::optional<PackedLease>> out(wanted.size());
    // A page of leases with large metadata is copied in several holdings.
    for (size_t next = 0; next < wanted.size();) {
      table_.WithLock(LockHolder::kPage, [&](LeaseSlots&) {
        for (size_t bytes = 0;
             next < wanted.size() && bytes < repository::kPieceBytes; ++next) {
          if (const PackedLease* r = snapshot_.At(wanted[next], now_)) {
            out[next] = *r;
            bytes += r->Block().size() + sizeof(PackedLease);
          }
        }
      });
    }
    return out;
  }

 private:
  // Fewer than the plain list copies per holding: a page's matching runs on
  // the same processors as the takes and renews it must not delay.
  static constexpr size_t kPageChunkSlots = 2048;

  LeaseTable& table_;
  TableSnapshot& snapshot_;
  const int64_t now_;
  std::vector<PackedLease> records_;
  std::vector<uint32_t> slots_;
};

}  // namespace

ListParams ParseListParams(const ListQueryValue& query) {
  ListParams p;
  const std::optional<std::string> limit = query("limit"),
                                   offset = query("offset"),
                                   search = query("search"),
                                   sort = query("sort"), order = query("order"),
                                   pool = query("pool");
  p.Paged = limit || offset || search || sort || order || pool;
  if (!p.Paged) return p;
  ListQuery& q = p.Query;
  auto invalid = [&p] {
    p.Valid = false;
    return p;
  };
  if (limit) {
    std::optional<size_t> v = ParseCount(*limit);
    if (!v || *v < 1 || *v > kMaxListLimit) return invalid();
    q.Limit = *v;
  }
  if (offset) {
    std::optional<size_t> v = ParseCount(*offset);
    if (!v) return invalid();
    q.Offset = *v;
  }
  if (search) q.Search = *search;
  // An empty sort, order or pool is the default, as a form sends it.
  if (sort && !sort->empty()) {
    auto found = std::find_if(std::begin(kSorts), std::end(kSorts),
                              [&](const auto& s) { return s.first == *sort; });
    if (found == std::end(kSorts)) return invalid();
    q.Sort = found->second;
  }
  if (order && !order->empty()) {
    if (*order != "asc" && *order != "desc") return invalid();
    q.Descending = *order == "desc";
  }
  if (pool && !pool->empty()) q.Pool = *pool;
  return p;
}

bool ContainsFolded(std::string_view text, std::string_view folded_needle,
                    std::string& scratch) {
  if (folded_needle.empty()) return true;
  if (IsAscii(text)) {
    if (text.size() < folded_needle.size()) return false;
    AsciiLower(text, scratch);
  } else {
    scratch = SimpleFoldKey(text);
  }
  return std::string_view(scratch).find(folded_needle) !=
         std::string_view::npos;
}

std::string GetFloatingLicensesPageJson(LeaseTable& table,
                                        const ListQuery& query) {
  PageQuery page(query);
  if (page.MatchesNothing()) return PageQuery::Answer(0, {});
  TableSnapshot snapshot;
  std::optional<int64_t> counted;
  const int64_t now = repository::BeginSnapshot(
      table, LockHolder::kPage, snapshot, page.Sorted(),
      [&](LeaseSlots& slots, int64_t at) {
        counted = page.CountedTotal(slots, at);
        page.SetSlots(slots.size());
      });
  const EndSnapshotOnExit end(table, snapshot, LockHolder::kPage);
  SnapshotSource source(table, snapshot, now);
  return page.Run(source, counted);
}

}  // namespace corvane::floating_license
