// The event handlers of a run: handler code address by event code.
//
// Open addressing over one array of (code, address) pairs: registering, replacing, removing and finding a handler take
// constant time however many codes a program uses, and a handler costs 8
// to 16 bytes with no allocation of its own (a node-based map paid a node
// and a bucket per code, and the page faults for them). Handler addresses
// are code positions, far below 2^32 - 2, so a slot keeps the address plus
// 2 and the word also marks empty (0) and removed (1) slots: a new table is
// zero pages from calloc, touched only where handlers land.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace ruk::internal {

class HandlerTable {
 public:
  HandlerTable() = default;
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;
  ~HandlerTable() { std::free(slots_); }

  // The handler's address for `code` into `*address`; false when none is
  // registered.
  bool Find(int32_t code, uint32_t* address) const {
    const int64_t i = IndexOf(code);
    if (i < 0) return false;
    *address = slots_[i].stored - kBias;
    return true;
  }

  // Registers or replaces; false (the table as before) when memory is short.
  bool InsertOrAssign(int32_t code, uint32_t address) {
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].stored = address + kBias;
      return true;
    }
    if ((uint64_t(used_) + 1) * 3 > uint64_t(Capacity()) * 2 && !Rebuild()) return false;
    const uint32_t i = FreeSlotFor(code);
    if (slots_[i].stored == kEmpty) ++used_;
    slots_[i] = Slot{code, address + kBias};
    ++size_;
    return true;
  }

  void Erase(int32_t code) {
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].stored = kRemoved;
      --size_;
    }
  }

  // Forgets every handler and gives the memory back.
  void Clear() {
    std::free(slots_);
    slots_ = nullptr;
    mask_ = used_ = size_ = 0;
  }

  uint32_t Size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = 0, kRemoved = 1, kBias = 2;
  struct Slot {
    int32_t code;
    uint32_t stored;  // address + kBias, or kEmpty, or kRemoved
  };

  uint32_t Capacity() const { return slots_ ? mask_ + 1 : 0; }
  // Codes hash to themselves, so a run of neighbouring codes (the usual
  // way of numbering events) fills neighbouring slots and walks memory in
  // order; codes that meet in one slot are parted by the perturbed probe
  // sequence i = 5i + 1 + (perturb >>= 5), which visits every slot.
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
    if (size_ == 0) return -1;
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

  // A table at most half full of the live handlers (at least 64 slots),
  // without the removed marks.
  bool Rebuild() {
    uint64_t capacity = 64;
    while (capacity < (uint64_t(size_) + 1) * 2) capacity *= 2;
    if (capacity > (uint64_t(1) << 30)) return false;
    auto* fresh = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (!fresh) return false;
    Slot* old = slots_;
    const uint32_t oldCapacity = Capacity();
    slots_ = fresh;
    mask_ = static_cast<uint32_t>(capacity - 1);
    used_ = size_;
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
  uint32_t used_ = 0;  // live and removed slots
  uint32_t size_ = 0;  // live handlers
};

}  // namespace ruk::internal
