// Index structures behind the lease table.
#include "repository/slot_index.h"

#include <algorithm>
#include <bit>

namespace corvane::repository {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

void MinTree::Grow(uint32_t new_cap) {
  std::vector<int64_t> t(2 * static_cast<size_t>(new_cap), kMax);
  for (uint32_t i = 0; i < size_; ++i) t[new_cap + i] = tree_[cap_ + i];
  for (uint32_t n = new_cap - 1; n >= 1; --n) {
    t[n] = std::min(t[2 * n], t[2 * n + 1]);
  }
  tree_.swap(t);
  cap_ = new_cap;
}

void MinTree::Reserve(uint32_t slots) {
  if (slots > cap_) Grow(std::bit_ceil(std::max<uint32_t>(slots, 64)));
}

void MinTree::PushBack(int64_t value) {
  if (size_ == cap_) Grow(cap_ == 0 ? 64 : cap_ * 2);
  ++size_;
  Set(size_ - 1, value);
}

void MinTree::PopBack() {
  Set(size_ - 1, kMax);
  --size_;
}

void MinTree::SetIn(std::vector<int64_t>& tree, uint32_t cap, uint32_t slot,
                    int64_t value) {
  size_t n = cap + slot;
  tree[n] = value;
  for (n /= 2; n >= 1; n /= 2) {
    int64_t m = std::min(tree[2 * n], tree[2 * n + 1]);
    if (tree[n] == m) break;  // nothing above changes
    tree[n] = m;
  }
}

void MinTree::Set(uint32_t slot, int64_t value) {
  SetIn(tree_, cap_, slot, value);
  if (slot < next_filled_) SetIn(next_, next_cap_, slot, value);
}

uint32_t MinTree::ShrinkCapacity() const {
  constexpr uint32_t kLeast = 64;
  if (cap_ <= kLeast || size_ > cap_ / 4) return 0;
  // Room for twice the slots, so that a table that grows again does not
  // regrow the tree at once.
  return std::bit_ceil(std::max<uint32_t>(2 * size_, kLeast));
}

std::vector<int64_t> MinTree::ShrunkTree(uint32_t cap) {
  return std::vector<int64_t>(2 * static_cast<size_t>(cap), kMax);
}

bool MinTree::BeginShrink(std::vector<int64_t>&& tree) {
  const auto cap = static_cast<uint32_t>(tree.size() / 2);
  if (Shrinking() || cap < 1 || size_ > cap / 2 || cap >= cap_) return false;
  next_ = std::move(tree);
  next_cap_ = cap;
  next_filled_ = 0;
  return true;
}

bool MinTree::ShrinkStep(uint32_t count, std::vector<int64_t>* old) {
  if (!Shrinking()) return true;
  if (size_ > next_cap_) {  // grown again meanwhile: keeps its room
    old->swap(next_);
    next_.clear();
    next_filled_ = 0;
    return true;
  }
  const uint32_t end = std::min(size_, next_filled_ + count);
  for (uint32_t s = next_filled_; s < end; ++s) {
    SetIn(next_, next_cap_, s, Get(s));
  }
  next_filled_ = end;
  if (end < size_) return false;
  old->swap(tree_);
  tree_.swap(next_);
  next_.clear();
  cap_ = next_cap_;
  next_filled_ = 0;
  return true;
}

uint32_t MinTree::FirstBelow(int64_t threshold, uint32_t from) const {
  if (size_ == 0 || from >= size_) return kNoSlot;
  return Find(1, 0, cap_, from, threshold);
}

uint32_t MinTree::Find(uint32_t node, uint32_t lo, uint32_t hi, uint32_t from,
                       int64_t threshold) const {
  if (hi <= from || tree_[node] >= threshold) return kNoSlot;
  if (node >= cap_) return lo < size_ ? lo : kNoSlot;
  uint32_t mid = lo + (hi - lo) / 2;
  uint32_t r = Find(2 * node, lo, mid, from, threshold);
  if (r != kNoSlot) return r;
  return Find(2 * node + 1, mid, hi, from, threshold);
}

void FirstSetBits::PushBack(bool bit) {
  uint32_t slot = size_++;
  // Make room on every level for the new slot; a level that reaches two
  // words gets a summary level above it.
  uint64_t idx = slot;
  for (size_t lv = 0;; ++lv) {
    uint64_t word = idx / 64;
    if (levels_[lv].size() <= word) levels_[lv].push_back(0);
    if (levels_[lv].size() == 1) break;  // the top level
    if (lv + 1 == levels_.size()) {
      uint64_t summary = 0;
      for (size_t j = 0; j < levels_[lv].size(); ++j) {
        if (levels_[lv][j] != 0) summary |= uint64_t{1} << j;
      }
      levels_.push_back({summary});
    }
    idx = word;
  }
  Set(slot, bit);
}

void FirstSetBits::PopBack() {
  Set(size_ - 1, false);
  --size_;
  // Words past the last slot are zero, and so are their summary bits.
  uint64_t words = (uint64_t{size_} + 63) / 64;
  for (auto& level : levels_) {
    level.resize(std::max<uint64_t>(words, 1));
    words = (words + 63) / 64;
  }
}

void FirstSetBits::ShrinkToFit() {
  for (auto& level : levels_) {
    if (level.size() <= level.capacity() / 4) level.shrink_to_fit();
  }
}

void FirstSetBits::Reserve(uint32_t slots) {
  uint64_t words = (uint64_t{slots} + 63) / 64;
  for (auto& level : levels_) {
    level.reserve(words);
    words = (words + 63) / 64;
  }
}

void FirstSetBits::Set(uint32_t slot, bool bit) {
  uint64_t idx = slot;
  for (auto& level : levels_) {
    uint64_t& w = level[idx / 64];
    uint64_t mask = uint64_t{1} << (idx % 64);
    bool was_nonzero = w != 0;
    if (bit)
      w |= mask;
    else
      w &= ~mask;
    bool is_nonzero = w != 0;
    if (was_nonzero == is_nonzero) return;  // summary above is unchanged
    bit = is_nonzero;
    idx /= 64;
  }
}

bool FirstSetBits::Get(uint32_t slot) const {
  return (levels_[0][slot / 64] >> (slot % 64)) & 1;
}

uint32_t FirstSetBits::First() const {
  if (size_ == 0 || levels_.back()[0] == 0) return kNoSlot;
  uint64_t idx = 0;
  for (size_t lv = levels_.size(); lv-- > 0;) {
    idx = idx * 64 + std::countr_zero(levels_[lv][idx]);
  }
  return static_cast<uint32_t>(idx);
}

StringSlots::StringSlots(OwnerOf owner_of, const void* context)
    : maps_{Firsts(0, Hash{{owner_of, context}}, Equal{{owner_of, context}}),
            {}} {}

void StringSlots::Replace(Firsts& firsts, uint32_t old, uint32_t slot) {
  // Both slots hold the same string, so the entry keeps its place in the
  // hash order; the set's elements are constant, hence erase and insert.
  firsts.erase(firsts.find(old));
  firsts.insert(slot);
}

void StringSlots::AddTo(Maps& maps, uint32_t slot) {
  // One probe: inserting the slot finds the entry of its string when other
  // slots hold that string too.
  auto [it, inserted] = maps.firsts.insert(slot);
  if (inserted) return;
  const uint32_t first = *it;
  if (slot == first) return;  // a shrink's copy of a slot added meanwhile
  if (slot > first) {
    maps.rest[first].insert(slot);
    return;
  }
  // The new slot comes first: the old first joins the rest.
  std::set<uint32_t> rest;
  if (auto r = maps.rest.find(first); r != maps.rest.end()) {
    rest = std::move(r->second);
    maps.rest.erase(r);
  }
  rest.insert(first);
  maps.rest.emplace(slot, std::move(rest));
  Replace(maps.firsts, first, slot);
}

void StringSlots::RemoveFrom(Maps& maps, std::string_view owner,
                             uint32_t slot) {
  auto it = maps.firsts.find(owner);
  if (it == maps.firsts.end()) return;
  const uint32_t first = *it;
  auto r = maps.rest.find(first);
  if (first != slot) {
    if (r == maps.rest.end()) return;
    r->second.erase(slot);
    if (r->second.empty()) maps.rest.erase(r);
    return;
  }
  if (r == maps.rest.end()) {
    maps.firsts.erase(it);
    return;
  }
  // The next slot of the same string becomes the first.
  std::set<uint32_t> rest = std::move(r->second);
  maps.rest.erase(r);
  const uint32_t next = *rest.begin();
  rest.erase(rest.begin());
  if (!rest.empty()) maps.rest.emplace(next, std::move(rest));
  Replace(maps.firsts, first, next);
}

void StringSlots::Add(uint32_t slot) {
  AddTo(maps_, slot);
  if (shrink_ && slot < shrink_->copied) AddTo(shrink_->maps, slot);
}

void StringSlots::Remove(std::string_view owner, uint32_t slot) {
  RemoveFrom(maps_, owner, slot);
  if (shrink_ && slot < shrink_->copied) {
    RemoveFrom(shrink_->maps, owner, slot);
  }
}

bool StringSlots::WantsShrink() const {
  // A flat map keeps its room when entries are erased.
  constexpr size_t kLeast = 1024;
  return !shrink_ && maps_.firsts.bucket_count() > kLeast &&
         maps_.firsts.size() < maps_.firsts.bucket_count() / 8;
}

void StringSlots::BeginShrink() {
  shrink_ = std::make_unique<Shrink>(Shrink{
      {Firsts(0, maps_.firsts.hash_function(), maps_.firsts.key_eq()), {}}, 0});
  shrink_->maps.firsts.reserve(maps_.firsts.size() + maps_.firsts.size() / 4);
}

void StringSlots::CopyForShrink(uint32_t slot) { AddTo(shrink_->maps, slot); }

std::shared_ptr<void> StringSlots::FinishShrink() {
  std::swap(maps_, shrink_->maps);
  return std::shared_ptr<void>(std::move(shrink_));
}

uint32_t StringSlots::First(std::string_view key) const {
  auto it = maps_.firsts.find(key);
  return it == maps_.firsts.end() ? kNoSlot : *it;
}

}  // namespace corvane::repository
