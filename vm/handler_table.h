// The event handlers of a run: handler code address by event code.
//
// Two parts, as in a Lua table. Small non-negative codes (the usual way of
// numbering events: 0, 1, 2 ... or 1001, 1002 ...) live in a dense array
// indexed by the code itself: registering, replacing, removing and finding
// one is a single array access. Every code below the dense part's size
// lives there and only there. The dense part doubles (or is made) to take a
// code past its end when more than half of the new size would then be in
// use, so it never costs more than two words per handler; it is not shrunk
// when handlers go (Clear gives everything back).
//
// Every other code (negative, large, or sparse) lives in the hashed part:
// open addressing over one array of (code, address) pairs, constant time
// however many codes a program uses, 8 to 16 bytes per handler and no
// allocation of its own (a node-based map paid a node and a bucket per
// code, and the page faults for them). Handler addresses are code
// positions, far below 2^32 - 2, so a slot keeps the address plus 2 and the
// word also marks empty (0) and removed (1) slots: a new table is zero pages
// from calloc, touched only where handlers land. The dense part keeps the
// same word (0 for none).
//
// To decide when the dense part grows without walking the hashed part, the
// table counts its non-negative codes by bit width (code 0, then
// [1, 2), [2, 4), [4, 8) ...): the codes in [size, 2^k) are whole groups.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ruk::internal {

class HandlerTable {
 public:
  HandlerTable() = default;
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;
  ~HandlerTable() {
    std::free(slots_);
    std::free(dense_);
  }

  // The handler's address for `code` into `*address`; false when none is
  // registered.
  bool Find(int32_t code, uint32_t* address) const {
    if (static_cast<uint32_t>(code) < denseSize_) {
      const uint32_t stored = dense_[code];
      if (stored == kEmpty) return false;
      *address = stored - kBias;
      return true;
    }
    const int64_t i = IndexOf(code);
    if (i < 0) return false;
    *address = slots_[i].stored - kBias;
    return true;
  }

  // Registers or replaces; false (the table as before) when memory is short.
  bool InsertOrAssign(int32_t code, uint32_t address) {
    if (static_cast<uint32_t>(code) < denseSize_) {
      uint32_t& stored = dense_[code];
      if (stored == kEmpty) {
        ++size_;
        ++widths_[WidthOf(code)];
      }
      stored = address + kBias;
      return true;
    }
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].stored = address + kBias;
      return true;
    }
    if (code >= 0 && GrowDenseFor(code)) {
      dense_[code] = address + kBias;
      ++size_;
      ++widths_[WidthOf(code)];
      return true;
    }
    if ((uint64_t(used_) + 1) * 3 > uint64_t(Capacity()) * 2 && !Rebuild()) return false;
    const uint32_t i = FreeSlotFor(code);
    if (slots_[i].stored == kEmpty) ++used_;
    slots_[i] = Slot{code, address + kBias};
    ++size_;
    ++hashed_;
    if (code >= 0) ++widths_[WidthOf(code)];
    return true;
  }

  void Erase(int32_t code) {
    if (static_cast<uint32_t>(code) < denseSize_) {
      if (dense_[code] != kEmpty) {
        dense_[code] = kEmpty;
        --size_;
        --widths_[WidthOf(code)];
      }
      return;
    }
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].stored = kRemoved;
      --size_;
      --hashed_;
      if (code >= 0) --widths_[WidthOf(code)];
    }
  }

  // Forgets every handler and gives the memory back.
  void Clear() {
    std::free(slots_);
    std::free(dense_);
    slots_ = nullptr;
    dense_ = nullptr;
    mask_ = used_ = size_ = hashed_ = denseSize_ = 0;
    std::memset(widths_, 0, sizeof widths_);
  }

  uint32_t Size() const { return size_; }
  // The dense part's size (codes 0 .. size - 1), for tests.
  uint32_t DenseSize() const { return denseSize_; }

 private:
  static constexpr uint32_t kEmpty = 0, kRemoved = 1, kBias = 2;
  static constexpr uint32_t kMinDense = 16;
  static constexpr uint32_t kMaxDenseWidth = 30;  // the dense part holds at most 2^30 codes
  struct Slot {
    int32_t code;
    uint32_t stored;  // address + kBias, or kEmpty, or kRemoved
  };

  // 0 for code 0, else the position of the highest set bit plus one: the
  // codes of width w > 0 are [2^(w-1), 2^w).
  static uint32_t WidthOf(int32_t code) { return static_cast<uint32_t>(std::bit_width(static_cast<uint32_t>(code))); }

  // Makes the dense part take the non-negative `code` when more than half
  // of the new size would be in use; false (the code goes to the hashed
  // part) when it would not, or when memory is short.
  bool GrowDenseFor(int32_t code) {
    const uint32_t width = WidthOf(code);
    if (width > kMaxDenseWidth) return false;
    uint32_t newSize = uint32_t(1) << width;  // the smallest power of two above the code
    if (newSize < kMinDense) newSize = kMinDense;
    // Codes in use below newSize, the new one included: those of the dense
    // part, and the hashed ones of the widths the new part would take.
    uint64_t inUse = uint64_t(size_ - hashed_) + 1;
    for (uint32_t w = denseSize_ ? WidthOf(int32_t(denseSize_)) : 0; w <= WidthOf(int32_t(newSize - 1)); ++w)
      inUse += widths_[w];
    if (inUse * 2 <= newSize) return false;
    auto* fresh = static_cast<uint32_t*>(std::calloc(newSize, sizeof(uint32_t)));
    if (!fresh) return false;
    if (denseSize_) std::memcpy(fresh, dense_, size_t(denseSize_) * sizeof(uint32_t));
    std::free(dense_);
    dense_ = fresh;
    denseSize_ = newSize;
    MoveHashedIntoDense();
    return true;
  }

  // Codes the dense part now covers leave the hashed part (marked removed:
  // the next rebuild drops the marks).
  void MoveHashedIntoDense() {
    for (uint32_t j = 0; j < Capacity() && hashed_ != 0; ++j) {
      Slot& s = slots_[j];
      if (s.stored == kEmpty || s.stored == kRemoved || static_cast<uint32_t>(s.code) >= denseSize_) continue;
      dense_[s.code] = s.stored;
      s.stored = kRemoved;
      --hashed_;
    }
  }

  uint32_t Capacity() const { return slots_ ? mask_ + 1 : 0; }
  // Codes hash to themselves, so a run of neighbouring codes fills
  // neighbouring slots and walks memory in order; codes that meet in one
  // slot are parted by the perturbed probe sequence
  // i = 5i + 1 + (perturb >>= 5), which visits every slot.
  struct Probe {
    uint32_t i;
    uint32_t perturb;
  };
  Probe Start(int32_t code) const { return {static_cast<uint32_t>(code) & mask_, static_cast<uint32_t>(code)}; }
  void Advance(Probe& p) const {
    p.perturb >>= 5;
    p.i = (p.i * 5 + p.perturb + 1) & mask_;
  }

  // The slot holding `code`, or -1.
  int64_t IndexOf(int32_t code) const {
    if (hashed_ == 0) return -1;
    for (Probe p = Start(code);; Advance(p)) {
      const Slot& s = slots_[p.i];
      if (s.stored == kEmpty) return -1;
      if (s.stored != kRemoved && s.code == code) return p.i;
    }
  }
  // The first empty or removed slot on the probe sequence of `code`.
  uint32_t FreeSlotFor(int32_t code) const {
    Probe p = Start(code);
    while (slots_[p.i].stored != kEmpty && slots_[p.i].stored != kRemoved) Advance(p);
    return p.i;
  }

  // A hashed part at most half full of its live handlers (at least 64
  // slots), without the removed marks.
  bool Rebuild() {
    uint64_t capacity = 64;
    while (capacity < (uint64_t(hashed_) + 1) * 2) capacity *= 2;
    if (capacity > (uint64_t(1) << 30)) return false;
    auto* fresh = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (!fresh) return false;
    Slot* old = slots_;
    const uint32_t oldCapacity = Capacity();
    slots_ = fresh;
    mask_ = static_cast<uint32_t>(capacity - 1);
    used_ = hashed_;
    for (uint32_t j = 0; j < oldCapacity; ++j) {
      const Slot& s = old[j];
      if (s.stored == kEmpty || s.stored == kRemoved) continue;
      slots_[FreeSlotFor(s.code)] = s;
    }
    std::free(old);
    return true;
  }

  Slot* slots_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t used_ = 0;    // live and removed slots of the hashed part
  uint32_t hashed_ = 0;  // live handlers in the hashed part
  uint32_t size_ = 0;    // live handlers in both parts
  uint32_t* dense_ = nullptr;  // denseSize_ words: address + kBias, or kEmpty
  uint32_t denseSize_ = 0;     // 0 or a power of two
  uint32_t widths_[33] = {};   // live non-negative codes by WidthOf
};

}  // namespace ruk::internal
