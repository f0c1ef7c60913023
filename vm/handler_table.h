// The event handlers of a run: handler code address by event code.
//
// Open addressing with linear probing over one array of (code, address)
// pairs: registering, replacing, removing and finding a handler take
// constant time however many codes a program uses, and a handler costs 8
// to 16 bytes with no allocation of its own (a node-based map paid a node
// and a bucket per code, and the page faults for them). Handler addresses
// are code positions, far below the two marker values, so the address word
// also marks empty and removed slots.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ruk::internal {

class HandlerTable {
 public:
  HandlerTable() = default;
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;
  ~HandlerTable() { std::free(slots_); }

  // The handler's address for `code`, or null when none is registered.
  const uint32_t* Find(int32_t code) const {
    const int64_t i = IndexOf(code);
    return i < 0 ? nullptr : &slots_[i].address;
  }

  // Registers or replaces; false (the table as before) when memory is short.
  bool InsertOrAssign(int32_t code, uint32_t address) {
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].address = address;
      return true;
    }
    if ((uint64_t(used_) + 1) * 3 > uint64_t(Capacity()) * 2 && !Rebuild()) return false;
    uint32_t i = Home(code);
    while (slots_[i].address != kEmpty && slots_[i].address != kRemoved) i = (i + 1) & mask_;
    if (slots_[i].address == kEmpty) ++used_;
    slots_[i] = Slot{code, address};
    ++size_;
    return true;
  }

  void Erase(int32_t code) {
    if (const int64_t at = IndexOf(code); at >= 0) {
      slots_[at].address = kRemoved;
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
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu, kRemoved = 0xFFFFFFFEu;
  struct Slot {
    int32_t code;
    uint32_t address;
  };

  uint32_t Capacity() const { return slots_ ? mask_ + 1 : 0; }
  // The high half of a 64-bit Fibonacci product: neighbouring codes land
  // far apart.
  uint32_t Home(int32_t code) const {
    return static_cast<uint32_t>((uint64_t(static_cast<uint32_t>(code)) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  // The slot holding `code`, or -1.
  int64_t IndexOf(int32_t code) const {
    if (size_ == 0) return -1;
    for (uint32_t i = Home(code);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.address == kEmpty) return -1;
      if (s.address != kRemoved && s.code == code) return i;
    }
  }

  // A table at most a third full of the live handlers (at least 64 slots),
  // without the removed marks.
  bool Rebuild() {
    uint64_t capacity = 64;
    while (capacity < (uint64_t(size_) + 1) * 3) capacity *= 2;
    if (capacity > (uint64_t(1) << 31)) return false;
    auto* fresh = static_cast<Slot*>(std::malloc(capacity * sizeof(Slot)));
    if (!fresh) return false;
    std::memset(fresh, 0xFF, capacity * sizeof(Slot));  // every address kEmpty
    Slot* old = slots_;
    const uint32_t oldCapacity = Capacity();
    slots_ = fresh;
    mask_ = static_cast<uint32_t>(capacity - 1);
    used_ = size_;
    for (uint32_t j = 0; j < oldCapacity; ++j) {
      const Slot& s = old[j];
      if (s.address == kEmpty || s.address == kRemoved) continue;
      uint32_t i = Home(s.code);
      while (slots_[i].address != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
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
