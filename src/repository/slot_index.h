// Index structures behind the lease table: a min-tree over slot expiries, a
// find-first bitset, and a string-to-slots map. Each answers "the first slot
// such that ..." in O(log n), so the table keeps its first-slot semantics
// without scanning.
#ifndef CORVANE_REPOSITORY_SLOT_INDEX_H_
#define CORVANE_REPOSITORY_SLOT_INDEX_H_

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace corvane::repository {

inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Per-slot int64 values with "first slot at or after `from` whose value is
// below a threshold".
class MinTree {
 public:
  void PushBack(int64_t value);
  // Drops the last slot's value.
  void PopBack();
  // Room for `slots` values without growing again.
  void Reserve(uint32_t slots);
  void Set(uint32_t slot, int64_t value);
  int64_t Get(uint32_t slot) const { return tree_[cap_ + slot]; }
  uint32_t FirstBelow(int64_t threshold, uint32_t from = 0) const;
  uint32_t size() const { return size_; }

  // Giving back the room of a tree that holds a quarter of it or less, in
  // pieces: the smaller tree is filled a piece of slots at a time while
  // every Set of a slot already filled goes to both, and takes the old
  // one's place once full. The capacity it wants, or 0 when it keeps its
  // room; its storage is made outside the table's lock (ShrunkTree).
  uint32_t ShrinkCapacity() const;
  static std::vector<int64_t> ShrunkTree(uint32_t cap);
  // Starts filling `tree` (from ShrunkTree); false, and nothing started,
  // when the tree no longer fits in it or a shrink runs already.
  bool BeginShrink(std::vector<int64_t>&& tree);
  // Fills up to `count` more slots; true once the smaller tree took the old
  // one's place, whose storage goes to `old` to be freed after the lock.
  bool ShrinkStep(uint32_t count, std::vector<int64_t>* old);
  bool Shrinking() const { return !next_.empty(); }

 private:
  uint32_t Find(uint32_t node, uint32_t lo, uint32_t hi, uint32_t from,
                int64_t threshold) const;
  void Grow(uint32_t new_cap);
  static void SetIn(std::vector<int64_t>& tree, uint32_t cap, uint32_t slot,
                    int64_t value);

  std::vector<int64_t> tree_;  // 1-based heap layout, leaves at [cap_, 2cap_)
  uint32_t cap_ = 0;
  uint32_t size_ = 0;
  // The smaller tree while a shrink runs: slots below next_filled_ are in it.
  std::vector<int64_t> next_;
  uint32_t next_cap_ = 0;
  uint32_t next_filled_ = 0;
};

// Slot storage that only grows and never moves an element, in chunks so
// that a slot is one indexed load away and growing never copies them all.
template <typename T>
class StableSlots {
 public:
  static constexpr size_t kChunk = 4096;
  T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](size_t i) const {
    return chunks_[i / kChunk][i % kChunk];
  }
  size_t size() const { return size_; }
  void reserve(size_t n) { chunks_.reserve((n + kChunk - 1) / kChunk); }
  void push_back(T value) {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<T[]>(kChunk));
    (*this)[size_++] = std::move(value);
  }
  // Moves the last element out; a chunk left empty goes to `freed`, to be
  // destroyed after the table's lock as the element is.
  T pop_back(std::vector<std::unique_ptr<T[]>>* freed) {
    T last = std::move((*this)[--size_]);
    (*this)[size_] = T{};
    if (size_ % kChunk == 0) {
      freed->push_back(std::move(chunks_.back()));
      chunks_.pop_back();
    }
    return last;
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// A bit per slot with "first set bit" in a few word scans.
class FirstSetBits {
 public:
  void PushBack(bool bit);
  void PopBack();
  void Reserve(uint32_t slots);
  // Gives back the room of words no slot uses any longer: O(slots / 64).
  void ShrinkToFit();
  void Set(uint32_t slot, bool bit);
  bool Get(uint32_t slot) const;
  uint32_t First() const;

 private:
  // levels_[0] holds the bits; each word of level k+1 marks which words of
  // level k are non-zero.
  std::vector<std::vector<uint64_t>> levels_{1};
  uint32_t size_ = 0;
};

// The slots holding each string, with the first slot at hand. Entries are
// bare slot numbers, hashed and compared by the string the slot holds, so an
// entry costs four bytes whatever the string. The caller must Remove a slot
// while it still holds its old string and Add it once it holds the new one.
class StringSlots {
 public:
  // The string slot `slot` holds now; `context` is given at construction.
  using OwnerOf = std::string_view (*)(const void* context, uint32_t slot);
  StringSlots(OwnerOf owner_of, const void* context);

  // `slot` must already hold its string.
  void Add(uint32_t slot);
  void Remove(std::string_view owner, uint32_t slot);
  uint32_t First(std::string_view key) const;
  // Room for `keys` distinct strings without rehashing: a rehash reads
  // every entry's string again, one cache miss each.
  void Reserve(size_t keys) { maps_.firsts.reserve(keys); }

  // Giving back the room of a map that holds far fewer strings than it has
  // room for. A rehash in place reads every entry's string at once (tens of
  // milliseconds at a million), so a smaller copy is filled instead, a
  // piece of slots at a time in slot order (the caller adds each slot this
  // index holds), while every Add and Remove of a slot already copied goes
  // to both; once every slot is copied the copy takes the map's place.
  bool WantsShrink() const;
  void BeginShrink();
  bool Shrinking() const { return shrink_ != nullptr; }
  // Copies `slot`, one at or past those copied so far and held here.
  void CopyForShrink(uint32_t slot);
  // Every slot below `end` is copied.
  void CopiedUpTo(uint32_t end) { shrink_->copied = end; }
  // The copy takes the map's place; the old storage is handed out, to be
  // freed after the table's lock.
  std::shared_ptr<void> FinishShrink();

 private:
  struct Owners {
    OwnerOf owner_of;
    const void* context;
    std::string_view operator()(uint32_t slot) const {
      return owner_of(context, slot);
    }
  };
  struct Hash {
    using is_transparent = void;
    Owners owners;
    size_t operator()(std::string_view key) const {
      return boost::hash<std::string_view>()(key);
    }
    size_t operator()(uint32_t slot) const { return (*this)(owners(slot)); }
  };
  struct Equal {
    using is_transparent = void;
    Owners owners;
    bool operator()(uint32_t a, uint32_t b) const {
      return a == b || owners(a) == owners(b);
    }
    bool operator()(std::string_view key, uint32_t slot) const {
      return key == owners(slot);
    }
    bool operator()(uint32_t slot, std::string_view key) const {
      return key == owners(slot);
    }
  };
  using Firsts = boost::unordered_flat_set<uint32_t, Hash, Equal>;
  using Rest = boost::unordered_flat_map<uint32_t, std::set<uint32_t>>;
  struct Maps {
    Firsts firsts;
    Rest rest;
  };
  static void AddTo(Maps& maps, uint32_t slot);
  static void RemoveFrom(Maps& maps, std::string_view owner, uint32_t slot);
  // Puts `slot` in place of `old`, the first slot of the same string.
  static void Replace(Firsts& firsts, uint32_t old, uint32_t slot);

  // Open addressing: one probe into a flat array, no node per entry.
  // rest: the other slots of a string held by more than one slot (rare),
  // keyed by the string's first slot.
  Maps maps_;
  // The smaller copy while a shrink runs: slots below `copied` are in it.
  struct Shrink {
    Maps maps;
    uint32_t copied = 0;
  };
  std::unique_ptr<Shrink> shrink_;
};

}  // namespace corvane::repository

#endif  // CORVANE_REPOSITORY_SLOT_INDEX_H_
