// The native tier on x86-64, generated with xbyak.
//
// Translation is one linear pass over the code, instruction by instruction
// from position 0 (the way the compiler lays code out), into one buffer:
//
//   - the registers live in machine registers while native code runs:
//     rbx = memory base, r12d = SP, r13d = BP, r14d = Temp, r15 = budget
//     left, rbp = the shared State; r10 and r11 hold the addresses of the
//     pending-message word and the event count;
//   - each translated instruction does the interpreter's checks first; a
//     check that would fail jumps to a stub that hands the instruction, with
//     the registers untouched, to the interpreter, which then reports the
//     failure with its own message, PC and instruction name. Inside a
//     guarded block (see EmitBlockGuard) the stack, BP and budget checks of
//     all its instructions are one test at the block's start;
//   - jumps and calls to translated positions are direct; a Return looks its
//     address up in a table of entry points (positions that were not
//     translated, e.g. the middle of an instruction, go to the interpreter);
//   - the message pump: backward jumps and branches, calls, returns and the
//     event-check instruction test the pending word and hand over when a
//     message waits;
//   - string instructions and module calls call the machine's own string
//     and module functions from native code (the same calls, in the same
//     order, as the interpreter's handlers make), so a loop that works on
//     strings or calls plug-ins does not leave native code per instruction.
//
// W^X: the buffer is mapped read-write, filled, then switched to read and
// execute; it is never writable and executable at once. Its size is bounded
// (kMaxCodeBytes); a program that would need more runs in the interpreter.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include "vm/event_causes.h"
#include "vm/format.h"
#include "vm/internal.h"
#include "vm/native.h"
#include "vm/opcodes.h"
#include "vm/superinstructions.h"
#include "vm/vm.h"

namespace ruk::native {
namespace {

constexpr size_t kMaxCodeBytes = size_t(256) << 20;  // per program
constexpr size_t kBytesPerWord = 96;                 // generous upper bound per code word
constexpr size_t kFixedBytes = 4096;                 // entry, exits

std::optional<bool> gOverride;  // empty: the environment decides

// x86 condition codes, for the hand-encoded jumps to positions resolved at
// the end of translation.
enum Cond : uint8_t { kB = 2, kAE = 3, kE = 4, kNE = 5, kBE = 6, kA = 7 };

enum class TargetKind : uint8_t { Position, InterpretStub, PumpStub, EventStub };

// A rel32 field to fill in once every position's address is known.
// What a block's guard has tested: lo <= SP <= hi and, when `locals`,
// that BP + minOffset .. BP + maxOffset are all inside memory.
struct GuardFacts {
  bool valid = false;
  bool locals = false;
  int64_t lo = 0, hi = 0;
  int64_t minOffset = 0, maxOffset = 0;
  // True when these facts make `other`'s tests pass.
  bool Imply(const GuardFacts& other) const {
    if (!valid || !other.valid || lo < other.lo || hi > other.hi) return false;
    if (!other.locals) return true;
    return locals && minOffset <= other.minOffset && other.maxOffset <= maxOffset;
  }
};

struct Fixup {
  uint32_t at;  // offset of the rel32 field
  uint32_t pc;
  TargetKind kind;
  GuardFacts known;  // what holds when the jump is taken (guarded blocks)
};

constexpr uint32_t kNone = 0xFFFFFFFFu;

// What a ModuleCall position found last, as in the interpreter: the
// function for `handle` while the module epoch is `epoch` (null: looked up
// again on the next call, so a missing function raises its event each time).
struct ModuleSite {
  RukWord handle = 0;
  uint32_t epoch = 0;
  RukPluginFunction function = nullptr;
  const uint8_t* name = nullptr;  // the data item: length word and bytes
  uint32_t nameOffset = 0;
  uint32_t count = 0;  // argument words
  uint32_t pc = 0;
  bool readsStrings = false;  // the function only reads its string arguments
};

// ---- what native code calls: the interpreter handlers' own work ----------

RukString CreateString() {
  RukString s = StrCreate();
  if (s == 0) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  return s;
}
void RaiseWhenShort(RukWord result) {
  if (result == RUK_NO_MEMORY) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
}
void LinkString(RukString dst, RukString src) { RaiseWhenShort(StrAppendStr(dst, src)); }
// PushTemp; LinkString; PushTemp; DeleteString: a call's string result
// appended to the string below it, then deleted.
void LinkAndDelete(RukString dst, RukString src) { RaiseWhenShort(StrAppendStrAndDelete(dst, src)); }
void CopyString(RukString dst, RukString src) { RaiseWhenShort(StrCopy(dst, src)); }
void LinkConstString(RukString s, const uint8_t* item) {
  RaiseWhenShort(StrAppend(s, reinterpret_cast<const char*>(item + 4), ReadLE32(item)));
}
void CopyConstString(RukString s, const uint8_t* item) {
  RaiseWhenShort(StrSet(s, reinterpret_cast<const char*>(item + 4), ReadLE32(item)));
}
// The interpreter's append in place; false (nothing changed) when s is no
// live string or memory is short.
uint32_t AppendInPlace(RukString s, const uint8_t* item) {
  return IsLiveString(s) && StrAppend(s, reinterpret_cast<const char*>(item + 4), ReadLE32(item)) == RUK_OK;
}
// What the string helpers that make a string leave to report: the event
// the single instructions raise when no string could be made or its bytes
// could not be had.
void RaiseNoMemory() { RaiseEvent(RUK_EVENT_NO_MEMORY, 0); }

// The function a module call site calls for `handle`: looked up and kept
// when the site has none for it (null, with the cause noted, when the
// module lacks it).
__attribute__((noinline)) RukPluginFunction BindSite(RukWord handle, ModuleSite* site) {
  bool isModule = false;
  RukPluginFunction fn = internal::ModuleFunction(handle, site->nameOffset,
                                                  reinterpret_cast<const char*>(site->name + 4),
                                                  ReadLE32(site->name), &isModule, &site->readsStrings);
  site->handle = handle;
  site->epoch = internal::ModuleEpoch();
  site->function = fn;
  if (!fn && isModule) internal::NoteCauseAddress(site->pc);  // the missing function's (4, 0)
  return fn;
}

// A module call with the handle at memory[sp] and the arguments below it;
// returns the new Temp. Native code calls a bound site's function itself;
// this path binds the site first (a first call, another handle, a module
// unloaded since) or makes no call at all.
RukWord CallModule(const uint32_t* memory, uint32_t sp, ModuleSite* site) {
  const RukWord handle = memory[sp];
  if (handle == 0) return 0;
  RukPluginFunction fn = site->function;
  if (site->handle != handle || site->epoch != internal::ModuleEpoch() || !fn) {
    fn = BindSite(handle, site);
    if (!fn) return 0;
  }
  // The plug-in's copy of the arguments; words past them read as 0.
  RukWord block[RUK_MAX_ARGUMENTS];
  internal::ClearArgumentBlock(block);
  const uint32_t count = site->count;
  for (uint32_t i = 0; i < count; ++i) block[i] = memory[sp - count + i];
  return fn(block);
}

}  // namespace

class Program {
 public:
  ~Program() {
    if (buffer_) munmap(buffer_, mapped_);
  }
  bool counted = false;
  uint32_t codeWords = 0;
  void* buffer_ = nullptr;
  size_t mapped_ = 0;
  size_t used = 0;  // bytes of code in the buffer
  using Entry = void (*)(State*, const void*);
  Entry entry = nullptr;
  // Absolute entry address per code position (0 when not translated), plus
  // one for the position just past the end.
  std::unique_ptr<uint64_t[]> entries;
  std::deque<ModuleSite> sites;  // one per translated ModuleCall; never moved
};

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

class Translator : public CodeGenerator {
 public:
  Translator(size_t size, void* buffer, const uint32_t* code, uint32_t codeWords, const uint8_t* data,
             uint32_t dataBytes, bool counted, uint64_t* entries, std::deque<ModuleSite>* sites)
      : CodeGenerator(size, buffer),
        code_(code),
        words_(codeWords),
        data_(data),
        dataBytes_(dataBytes),
        counted_(counted),
        entries_(entries),
        sites_(sites),
        offsets_(size_t(codeWords) + 1, kNone) {}

  void Translate() {
    EmitEntryAndExits();
    MarkTranslatable();
    for (uint32_t pc = 0; pc < words_;) {
      if (!translatable_[pc]) {
        pc += InstructionLength(code_[pc]);
        continue;
      }
      // Positions inside a guarded block or a fused sequence get no entry.
      if (pc >= guardedUntil_) guardedUntil_ = EmitBlockGuard(pc);  // sets the entry
      const uint32_t next = EmitInstruction(pc);
      // Falling out of a guarded block into the next position: what held
      // at its end may make the next block's guard unnecessary.
      fallFacts_ = next == guardedUntil_ ? FactsAtExit() : GuardFacts{};
      pc = next;
    }
    ResolveFixups();
    for (uint32_t pc = 0; pc <= words_; ++pc)
      entries_[pc] = offsets_[pc] == kNone ? 0 : reinterpret_cast<uint64_t>(getCode() + offsets_[pc]);
  }

 private:
  static constexpr int kPcOff = 0, kSpOff = 4, kBpOff = 8, kTempOff = 12, kLeftOff = 16, kMemOff = 24,
                       kPendingOff = 32, kHandlerReturnOff = 40, kEventCountOff = 48, kExitOff = 56;

  // ---- entry and the two exits ----
  void EmitEntryAndExits() {
    static_assert(offsetof(State, pc) == kPcOff && offsetof(State, sp) == kSpOff &&
                  offsetof(State, bp) == kBpOff && offsetof(State, temp) == kTempOff &&
                  offsetof(State, left) == kLeftOff && offsetof(State, memory) == kMemOff &&
                  offsetof(State, pending) == kPendingOff &&
                  offsetof(State, handlerReturn) == kHandlerReturnOff &&
                  offsetof(State, eventCount) == kEventCountOff && offsetof(State, exit) == kExitOff);
    // void entry(State* rdi, const void* rsi)
    push(rbx);
    push(rbp);
    push(r12);
    push(r13);
    push(r14);
    push(r15);
    // Native code runs on a 64-byte aligned stack, the caller's stack
    // pointer kept in the frame's first word: an argument block is then
    // cleared with stores that each fill one cache line, where a store
    // that straddles two costs twice.
    mov(rax, rsp);
    and_(rsp, -64);
    sub(rsp, 64);
    mov(ptr[rsp], rax);
    mov(rbp, rdi);
    mov(rbx, ptr[rbp + kMemOff]);
    mov(r12d, dword[rbp + kSpOff]);
    mov(r13d, dword[rbp + kBpOff]);
    mov(r14d, dword[rbp + kTempOff]);
    mov(r15, ptr[rbp + kLeftOff]);
    LoadEventWords();
    jmp(rsi);

    // Exits take the PC in eax.
    align(16);
    pumpExit_ = static_cast<uint32_t>(getSize());
    mov(dword[rbp + kExitOff], uint32_t(kPump));
    Label save;
    jmp(save, T_NEAR);
    // An event check that found something: a waiting message first.
    align(16);
    eventExit_ = static_cast<uint32_t>(getSize());
    cmp(dword[r10], 0);
    db(0x0F);
    db(0x80 | kNE);
    dd(uint32_t(pumpExit_ - (getSize() + 4)));
    // else an event: on into the interpreter's exit
    interpretExit_ = static_cast<uint32_t>(getSize());
    mov(dword[rbp + kExitOff], uint32_t(kInterpret));
    L(save);
    mov(dword[rbp + kPcOff], eax);
    mov(dword[rbp + kSpOff], r12d);
    mov(dword[rbp + kBpOff], r13d);
    mov(dword[rbp + kTempOff], r14d);
    mov(ptr[rbp + kLeftOff], r15);
    mov(rsp, ptr[rsp]);
    pop(r15);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rbp);
    pop(rbx);
    ret();
    align(16);
  }

  // ---- which positions get native code ----
  bool Translates(uint32_t pc) const {
    uint32_t op = code_[pc];
    if (op >= kOpcodeCount) return false;
    const OpcodeInfo& info = OpcodeInfoFor(op);
    if (uint64_t(pc) + 1 + info.operandWords > words_) return false;
    uint32_t x = info.operandWords ? code_[pc + 1] : 0;
    if (info.kind == OperandKind::Target && x >= words_) return false;
    if (info.kind == OperandKind::Memory && x >= kMemoryWords) return false;
    if ((info.kind == OperandKind::DataRef || info.kind == OperandKind::ModCall) && !DataItemFits(x)) return false;
    if (info.kind == OperandKind::ModCall && code_[pc + 2] > RUK_MAX_ARGUMENTS) return false;
    switch (op) {
      case OpJump: case OpBranchTrue: case OpBranchFalse: case OpCall:
      case OpStackToMem: case OpMemToStack: case OpStackBpToMem: case OpMemToStackBp:
      case OpStackToBoolMem: case OpBoolMemToStack: case OpStackBpToBoolMem: case OpBoolMemToStackBp:
      case OpReturn: case OpPushImmediate: case OpAddStackToSp: case OpSubStackToSp:
      case OpPushBp: case OpPopBp: case OpPushTemp: case OpPopTemp:
      case OpAdd: case OpSub: case OpMul: case OpIMul: case OpDiv: case OpIDiv: case OpMod: case OpIMod:
      case OpShiftLeft: case OpIShiftLeft: case OpShiftRight: case OpIShiftRight:
      case OpNeg: case OpNot: case OpOr: case OpAnd: case OpLogicalNot: case OpLogicalOr:
      case OpLogicalAnd: case OpXor: case OpEqual: case OpNotEqual: case OpLess: case OpGreater:
      case OpLessOrEqual: case OpGreaterOrEqual: case OpClearExcept: case OpExceptProcess:
      case OpDeleteString: case OpLinkString: case OpLinkConstString: case OpCopyString:
      case OpCopyConstString: case OpModuleCall: case OpCreateString: case OpRegistExcept:
      case OpUnregistExcept:
        return true;
      default:
        return false;  // module loading, log output, waiting
    }
  }

  bool DataItemFits(uint32_t offset) const {
    if (dataBytes_ < 4 || offset > dataBytes_ - 4) return false;
    return ReadLE32(data_ + offset) <= dataBytes_ - offset - 4;
  }

  // CreateString; L x; CopyString; LinkConstString d; L x; DeleteString;
  // StackBpToMem x with the same x, runnable throughout: the run the
  // interpreter turns into an append in place when it fuses instructions.
  // Native code must then do the same (the string handles would differ
  // otherwise), or leave the run to the interpreter.
  static constexpr uint32_t kAppendShape[] = {OpCreateString, OpMemToStackBp, OpCopyString, OpLinkConstString,
                                              OpMemToStackBp, OpDeleteString, OpStackBpToMem};
  static constexpr uint32_t kAppendLength = 7;
  bool InterpreterAppendsAt(uint32_t pc, uint32_t* at) const {
    if (!internal::SuperinstructionsEnabled()) return false;
    uint32_t p = pc;
    for (uint32_t i = 0; i < kAppendLength; ++i) {
      if (p >= words_ || code_[p] != kAppendShape[i] || !Translates(p)) return false;
      at[i] = p;
      p += InstructionLength(code_[p]);
    }
    at[kAppendLength] = p;
    const uint32_t x = code_[at[1] + 1];
    return code_[at[4] + 1] == x && code_[at[6] + 1] == x;
  }
  // True when native code can do that append as one step: nothing jumps
  // into the run.
  bool AppendFusable(const uint32_t* at) const {
    for (uint32_t i = 1; i < kAppendLength; ++i)
      if (entered_[at[i]]) return false;
    return true;
  }
  void LeaveUnfusableAppendsToTheInterpreter() {
    uint32_t at[kAppendLength + 1];
    for (uint32_t pc = 0; pc < words_; pc += InstructionLength(code_[pc]))
      if (code_[pc] == OpCreateString && InterpreterAppendsAt(pc, at) && !AppendFusable(at))
        translatable_[pc] = false;
  }

  // Static targets (jump, branch, call and handler operands) and return
  // positions after calls: a fused sequence never swallows one of them, so
  // loop heads keep their native entry.
  void MarkTranslatable() {
    translatable_.assign(size_t(words_) + 1, false);
    entered_.assign(size_t(words_) + 1, false);
    for (uint32_t pc = 0; pc < words_; pc += InstructionLength(code_[pc])) {
      translatable_[pc] = Translates(pc);
      const OpcodeInfo& info = OpcodeInfoFor(code_[pc]);
      if (info.kind == OperandKind::Target && uint64_t(pc) + 1 < words_ && code_[pc + 1] <= words_)
        entered_[code_[pc + 1]] = true;
      if (code_[pc] == OpCall && uint64_t(pc) + 2 <= words_) entered_[pc + 2] = true;
    }
    LeaveUnfusableAppendsToTheInterpreter();
  }

  // ---- guarded blocks ----
  //
  // A block is a straight run of instructions entered only at its first
  // (no jump, call or return leads into the rest, and the rest get no
  // entry) and left only at its last, a jump, branch or call, or by a
  // hand-over. Within it SP moves by known amounts and BP stays put, so
  // every stack and local index check of its instructions (and the budget
  // under a budget) follows from one test of SP, BP and the budget at the
  // start: the guard. When the guard fails, the first instruction goes to
  // the interpreter, which runs the block itself up to the next entry and
  // fails, if one fails, at the very instruction that does. The checks that
  // depend on values (a divisor of 0, queued events, waiting messages, a
  // string or call that goes wrong) stay where they are.
  static constexpr int64_t kSpHeadroom = 16, kFrameWords = 16;
  struct Effect {
    uint32_t need = 0;  // words it pops: SP >= need
    uint32_t room = 0;  // words it pushes: SP <= 65536 - room
    int64_t delta = 0;  // SP after minus SP before
    bool local = false;
    int32_t offset = 0;   // of the local
    bool ends = false;    // the block's last instruction
    int64_t spAbove = -1;  // SubStackToSp x: SP >= x (and SP - x <= 65536)
  };
  // What the instruction at `pc` asks of SP and BP; false for those that
  // are no part of a block (BP changes, returns, the hand-overs).
  bool EffectOf(uint32_t pc, Effect& e) const {
    const uint32_t op = code_[pc];
    const uint32_t x = InstructionLength(op) > 1 ? code_[pc + 1] : 0;
    switch (op) {
      case OpMemToStack: case OpBoolMemToStack: case OpPushImmediate: case OpPushTemp: case OpCreateString:
        e.room = 1, e.delta = 1;
        return true;
      case OpStackToMem: case OpStackToBoolMem: case OpPopTemp: case OpDeleteString:
        e.need = 1, e.delta = -1;
        return true;
      case OpMemToStackBp: case OpBoolMemToStackBp:
      case OpStackBpToMem: case OpStackBpToBoolMem: {
        const int32_t offset = static_cast<int32_t>(x);
        if (offset < -int32_t(kMemoryWords) || offset >= int32_t(kMemoryWords)) return false;
        e.local = true, e.offset = offset;
        if (op == OpMemToStackBp || op == OpBoolMemToStackBp) e.room = 1, e.delta = 1;
        else e.need = 1, e.delta = -1;
        return true;
      }
      case OpNeg: case OpNot: case OpLogicalNot: case OpLinkConstString: case OpCopyConstString:
        e.need = 1;
        return true;
      case OpClearExcept: case OpExceptProcess:
        return true;
      case OpModuleCall:
        e.need = code_[pc + 2] + 1, e.delta = -1;
        return true;
      case OpAddStackToSp: {
        const int32_t n = static_cast<int32_t>(x);
        if (n <= 0) return true;
        if (uint32_t(n) > kMemoryWords) return false;
        e.room = uint32_t(n), e.delta = n;
        return true;
      }
      case OpSubStackToSp:
        if (x > kMemoryWords) return false;
        e.spAbove = x, e.delta = -int64_t(x);
        return true;
      case OpJump:
        e.ends = true;
        return true;
      case OpBranchTrue: case OpBranchFalse:
        e.need = 1, e.delta = -1, e.ends = true;
        return true;
      case OpCall:
        e.room = 1, e.delta = 1, e.ends = true;
        return true;
      default:
        if ((op >= OpAdd && op <= OpGreaterOrEqual) || op == OpLinkString || op == OpCopyString) {
          e.need = 2, e.delta = -1;
          return true;
        }
        return false;
    }
  }

  // Plans the block at `start` and emits its guard; returns the position
  // after the block, or `start` when no guard is worth it (the instruction
  // then makes its own checks).
  uint32_t EmitBlockGuard(uint32_t start) {
    int64_t lo = 0, hi = kMemoryWords, d = 0;  // SP at the start within [lo, hi]
    int64_t minOffset = 0, maxOffset = 0;
    bool locals = false;
    uint32_t count = 0, pc = start;
    while (pc < words_ && translatable_[pc] && (pc == start || !entered_[pc])) {
      Effect e;
      if (!EffectOf(pc, e)) break;
      int64_t nlo = std::max(lo, int64_t(e.need) - d), nhi = std::min(hi, int64_t(kMemoryWords) - e.room - d);
      if (e.spAbove >= 0) {
        nlo = std::max(nlo, e.spAbove - d);
        nhi = std::min(nhi, int64_t(kMemoryWords) + e.spAbove - d);
      }
      int64_t nmin = minOffset, nmax = maxOffset;
      if (e.local) {
        nmin = locals ? std::min(minOffset, int64_t(e.offset)) : e.offset;
        nmax = locals ? std::max(maxOffset, int64_t(e.offset)) : e.offset;
        if (nmax - nmin >= kMemoryWords) break;
      }
      if (nlo > nhi) break;
      lo = nlo, hi = nhi, d += e.delta;
      if (e.local) locals = true, minOffset = nmin, maxOffset = nmax;
      ++count;
      pc += InstructionLength(code_[pc]);
      if (e.ends) break;
    }
    if (count < 2) {
      offsets_[start] = static_cast<uint32_t>(getSize());
      return start;
    }
    // The guard tests a little more than this block needs (some headroom
    // above SP, the first words of the frame), the same for every block,
    // so that one block's guard often proves the next one's (see
    // ResolveFixups). It fails only near the ends of memory, where the
    // interpreter then runs the block.
    if (hi - kSpHeadroom >= lo) hi = std::min(hi, int64_t(kMemoryWords) - kSpHeadroom);
    if (locals && std::max(maxOffset, kFrameWords - 1) - std::min(minOffset, int64_t(0)) < kMemoryWords) {
      minOffset = std::min(minOffset, int64_t(0));
      maxOffset = std::max(maxOffset, kFrameWords - 1);
    }
    block_ = GuardFacts{true, locals, lo, hi, minOffset, maxOffset};
    blockDelta_ = d;
    // Straight on from a block whose end proves this guard: past it.
    Label body;
    const bool proven = fallFacts_.Imply(block_);
    if (proven) jmp(body, T_NEAR);
    offsets_[start] = static_cast<uint32_t>(getSize());
    if (counted_) {
      cmp(r15, count);  // the budget outlasts the block
      InterpretIf(kBE, start);
    }
    // lo <= SP <= hi
    lea(eax, ptr[r12 - static_cast<int32_t>(lo)]);
    cmp(eax, static_cast<uint32_t>(hi - lo));
    InterpretIf(kA, start);
    if (locals) {  // 0 <= BP + minOffset and BP + maxOffset <= 65535, without wrapping
      lea(rax, ptr[r13 + static_cast<int32_t>(minOffset)]);
      cmp(rax, static_cast<int32_t>(kMemoryWords - 1 - (maxOffset - minOffset)));
      InterpretIf(kA, start);
    }
    if (proven) L(body);
    // Under a budget every entry tests the budget.
    if (!counted_) guards_[start] = Guard{block_, static_cast<uint32_t>(getSize())};
    return pc;
  }
  // What holds at a jump out of the current block (its last instruction):
  // the guard's facts with SP moved by the block.
  GuardFacts FactsAtExit() const {
    if (!guarded_ || counted_) return GuardFacts{};
    GuardFacts f = block_;
    f.lo += blockDelta_;
    f.hi += blockDelta_;
    return f;
  }

  // ---- fused sequences ----
  // A run of translatable instructions starting at `pc` none of which but
  // the first is entered from elsewhere; returns the positions, or empty.
  bool Sequence(uint32_t pc, std::initializer_list<uint32_t (*)(uint32_t)> kinds, uint32_t* at) const {
    uint32_t p = pc;
    size_t i = 0;
    for (auto kind : kinds) {
      if (p >= words_ || !translatable_[p] || (i > 0 && entered_[p]) || !kind(code_[p])) return false;
      if (guarded_ && p >= guardedUntil_) return false;  // all inside the block, or none
      at[i++] = p;
      p += InstructionLength(code_[p]);
    }
    at[i] = p;
    return true;
  }
  static uint32_t IsPush(uint32_t op) { return op == OpPushImmediate; }
  static uint32_t IsCompare(uint32_t op) { return op >= OpEqual && op <= OpGreaterOrEqual; }
  static uint32_t IsBranch(uint32_t op) { return op == OpBranchTrue || op == OpBranchFalse; }
  static uint32_t IsSimpleBinary(uint32_t op) {
    return op == OpAdd || op == OpSub || op == OpMul || op == OpIMul || op == OpOr || op == OpAnd ||
           op == OpXor || IsCompare(op);
  }
  static Cond CompareCond(uint32_t op, bool negate) {
    // signed: less 0xC, greater-or-equal 0xD, less-or-equal 0xE, greater 0xF
    uint8_t cc = op == OpEqual ? 0x4 : op == OpNotEqual ? 0x5 : op == OpLess ? 0xC : op == OpGreater ? 0xF
               : op == OpLessOrEqual ? 0xE : 0xD;
    return static_cast<Cond>(negate ? cc ^ 1 : cc);
  }
  // A constant pushed onto at least one word, then both used:
  // 1 <= SP <= 65535.
  void PushAndOperandChecks(uint32_t pc) {
    if (guarded_) return;
    lea(eax, ptr[r12 - 1]);
    cmp(eax, kMemoryWords - 2);
    InterpretIf(kA, pc);
  }
  // Under a budget a fused sequence of `n` runs whole or not at all.
  void BudgetCheckFor(uint32_t pc, uint32_t n) {
    if (!counted_ || guarded_) return;
    cmp(r15, n);
    InterpretIf(kBE, pc);
  }
  void CountFor(uint32_t n) {
    if (counted_) sub(r15, n);
  }

  // Fuses the common compiled sequences at `pc`; returns the position after
  // them, or 0 when none starts here. Each writes exactly the memory words
  // the single instructions write (the pushed constant and the comparison
  // result stay above the stack), and every check sends the first
  // instruction to the interpreter.
  uint32_t EmitFused(uint32_t pc) {
    if (uint32_t next = EmitModuleCallFused(pc)) return next;
    if (uint32_t next = EmitOperandsFused(pc)) return next;
    if (uint32_t next = EmitAppendToLocal(pc)) return next;
    if (uint32_t next = EmitCallWithBorrowedString(pc)) return next;
    if (uint32_t next = EmitCopyOfLocal(pc)) return next;
    if (uint32_t next = EmitConstantString(pc)) return next;
    if (uint32_t next = EmitLinkOfResult(pc)) return next;
    uint32_t at[4];
    if (Sequence(pc, {IsPush, IsCompare, IsBranch}, at)) {
      uint32_t k = code_[pc + 1], op = code_[at[1]], target = code_[at[2] + 1];
      bool backward = target <= at[2];
      BudgetCheckFor(pc, 3);
      if (backward) PumpCheck(pc);
      PushAndOperandChecks(pc);
      CountFor(3);
      mov(Top(0), k);
      xor_(edx, edx);
      cmp(Top(1), k);
      SetIf(CompareCond(op, false));
      mov(Top(1), edx);
      dec(r12d);
      test(edx, edx);
      JumpIf(code_[at[2]] == OpBranchTrue ? kNE : kE, target, TargetKind::Position);
      return at[3];
    }
    if (Sequence(pc, {IsCompare, IsBranch}, at)) {
      uint32_t op = code_[pc], target = code_[at[1] + 1];
      BudgetCheckFor(pc, 2);
      if (target <= at[1]) PumpCheck(pc);
      Need(pc, 2);
      CountFor(2);
      mov(eax, Top(2));
      xor_(edx, edx);
      cmp(eax, Top(1));
      SetIf(CompareCond(op, false));
      mov(Top(2), edx);
      sub(r12d, 2);
      test(edx, edx);
      JumpIf(code_[at[1]] == OpBranchTrue ? kNE : kE, target, TargetKind::Position);
      return at[2];
    }
    if (Sequence(pc, {IsPush, IsSimpleBinary}, at)) {
      uint32_t k = code_[pc + 1], op = code_[at[1]];
      BudgetCheckFor(pc, 2);
      PushAndOperandChecks(pc);
      CountFor(2);
      mov(Top(0), k);
      mov(eax, Top(1));
      switch (op) {
        case OpAdd: add(eax, k); break;
        case OpSub: sub(eax, k); break;
        case OpMul: case OpIMul: imul(eax, eax, k); break;
        case OpOr: or_(eax, k); break;
        case OpAnd: and_(eax, k); break;
        case OpXor: xor_(eax, k); break;
        default:
          xor_(edx, edx);
          cmp(eax, k);
          SetIf(CompareCond(op, false));
          mov(eax, edx);
          break;
      }
      mov(Top(1), eax);
      return at[2];
    }
    return 0;
  }
  // "s = s text" on a local string s: the text appended to s in place, and
  // the stack words and s left as the interpreter's fused step leaves them
  // (both pushed words and s hold s's handle). When s is no live string or
  // the append runs out of memory, nothing has changed and the run goes to
  // the interpreter, which does the single instructions.
  uint32_t EmitAppendToLocal(uint32_t pc) {
    uint32_t at[kAppendLength + 1];
    if (code_[pc] != OpCreateString || !InterpreterAppendsAt(pc, at) || !AppendFusable(at)) return 0;
    if (guarded_ && at[kAppendLength - 1] >= guardedUntil_) return 0;
    const uint32_t x = code_[at[1] + 1];
    BudgetCheckFor(pc, kAppendLength);
    Room(pc, 2);
    mov(edi, LocalWord(pc, eax, x));
    mov(rsi, reinterpret_cast<uint64_t>(data_ + code_[at[3] + 1]));
    CallHelper(reinterpret_cast<const void*>(&AppendInPlace));
    test(eax, eax);
    InterpretIf(kE, pc);
    CountFor(kAppendLength);
    const Address s = LocalWord(pc, eax, x);  // checked again: the call took the index register
    mov(ecx, s);
    mov(Top(0), ecx);
    mov(Top(-1), ecx);
    mov(s, ecx);
    return at[kAppendLength];
  }

  // CreateString; MemToStackBp x; CopyString, the copy a string argument
  // is passed as: one call, every check made before it (a failing one
  // sends the run to the interpreter at the CreateString, as does a local
  // that is the new handle's own word). Not where the interpreter appends
  // in place instead. The local's word goes to the word above the handle,
  // as the pushed copy leaves it.
  static uint32_t IsCreateString(uint32_t op) { return op == OpCreateString; }
  static uint32_t IsLocalLoad(uint32_t op) { return op == OpMemToStackBp; }
  static uint32_t IsCopyString(uint32_t op) { return op == OpCopyString; }
  uint32_t EmitCopyOfLocal(uint32_t pc) {
    uint32_t at[4], appendAt[kAppendLength + 1];
    if (!Sequence(pc, {IsCreateString, IsLocalLoad, IsCopyString}, at) || InterpreterAppendsAt(pc, appendAt))
      return 0;
    BudgetCheckFor(pc, 3);
    Room(pc, 2);
    lea(rdi, LocalWord(pc, eax, code_[at[1] + 1]));
    lea(rsi, Top(0));
    cmp(rdi, rsi);
    InterpretIf(kE, pc);
    mov(edi, dword[rdi]);
    mov(Top(-1), edi);
    CallHelper(reinterpret_cast<const void*>(&StrCreateCopy));
    RaiseWhenNothingMade();
    CountFor(3);
    inc(r12d);
    return at[3];
  }
  // CreateString; CopyConstString d, a string made from a constant: one
  // call of StrCreateFrom. A constant of fewer than 8 bytes goes into a
  // freed slot here, as StrCreateFrom's short path would put it there
  // (see StringPoolLayout); without a freed slot, and for longer ones, the
  // call.
  static uint32_t IsCopyConstString(uint32_t op) { return op == OpCopyConstString; }
  uint32_t EmitConstantString(uint32_t pc) {
    uint32_t at[3];
    if (!Sequence(pc, {IsCreateString, IsCopyConstString}, at)) return 0;
    const uint8_t* item = data_ + code_[at[1] + 1];
    const uint32_t n = ReadLE32(item);
    BudgetCheckFor(pc, 2);
    Room(pc, 1);
    Label call, done;
    if (n < 8) {
      uint64_t text = 0;
      std::memcpy(&text, item + 4, n);
      mov(rax, reinterpret_cast<uint64_t>(Pool().nextFreed));
      mov(rdi, qword[rax]);
      test(rdi, rdi);
      jz(call, T_NEAR);
      mov(rcx, qword[rdi]);
      mov(qword[rax], rcx);
      mov(Top(0), edi);
      if (Pool().beforeTake) {
        CallHelper(reinterpret_cast<const void*>(Pool().beforeTake));
        mov(edi, Top(0));
      }
      mov(rax, reinterpret_cast<uint64_t>(Pool().tag));
      mov(qword[rdi], rax);
      mov(dword[rdi + Pool().capacityOffset], internal::ShortTextCapacity(n));
      mov(dword[rdi + Pool().lengthOffset], n);
      mov(rax, text);
      mov(qword[rdi + Pool().textOffset], rax);
      mov(rax, reinterpret_cast<uint64_t>(Pool().liveCount));
      inc(dword[rax]);
      jmp(done, T_NEAR);
    }
    L(call);
    mov(rdi, reinterpret_cast<uint64_t>(item + 4));
    mov(esi, n);
    lea(rdx, Top(0));
    CallHelper(reinterpret_cast<const void*>(&StrCreateFrom));
    RaiseWhenNothingMade();
    L(done);
    CountFor(2);
    inc(r12d);
    return at[2];
  }
  // PushTemp; LinkString; PushTemp; DeleteString, a call's string result
  // appended and deleted: one call. Both pushes write Temp to the same
  // word, which is where the run leaves it.
  static uint32_t IsLinkString(uint32_t op) { return op == OpLinkString; }
  static uint32_t IsDeleteString(uint32_t op) { return op == OpDeleteString; }
  uint32_t EmitLinkOfResult(uint32_t pc) {
    uint32_t at[5];
    if (!Sequence(pc, {IsPushTemp, IsLinkString, IsPushTemp, IsDeleteString}, at)) return 0;
    BudgetCheckFor(pc, 4);
    Room(pc, 1);
    Need(pc, 1);
    mov(Top(0), r14d);
    mov(edi, Top(1));
    mov(esi, r14d);
    CallHelper(reinterpret_cast<const void*>(&LinkAndDelete));
    CountFor(4);
    return at[4];
  }
  // CreateString; MemToStackBp x; CopyString; G h; ModuleCall f, n;
  // DeleteString: a local's string copied only to be a call's last
  // argument. When the site's function for h only reads its strings (see
  // RukStringReaders in the plug-in contract), the copy would be a short
  // string in a freed slot (EmitNextCopyHandle) and the local is not the
  // copy's own word, the call gets the local's string itself. The stack
  // words are written as the single instructions leave them (the copy's
  // handle, the module's above it) and the strings end as they were, as
  // after the copy's create and delete. Else the single instructions' code
  // after it runs, sharing the site.
  uint32_t EmitCallWithBorrowedString(uint32_t pc) {
    if (!guarded_ || borrowing_) return 0;
    uint32_t at[7], appendAt[kAppendLength + 1];
    if (!Sequence(pc, {IsCreateString, IsLocalLoad, IsCopyString, IsGlobalLoad, IsModuleCall, IsDeleteString}, at) ||
        InterpreterAppendsAt(pc, appendAt))
      return 0;
    const uint32_t count = code_[at[4] + 2];
    if (count == 0 || count > RUK_MAX_ARGUMENTS) return 0;
    ModuleSite& site = sites_->emplace_back();
    const Address local = LocalWord(pc, eax, code_[at[1] + 1]);
    const Address module = Word(code_[at[3] + 1]);
    Label single, done;
    mov(eax, module);
    TestSiteBound(site, single, true);
    lea(rdi, local);
    lea(rsi, Top(0));
    cmp(rdi, rsi);
    je(single, T_NEAR);
    mov(edi, dword[rdi]);
    EmitNextCopyHandle(count - 1, single);
    // The block as EmitCallOfSite makes it, the local's string last; the
    // stack words are written after the local is read.
    OpenArgumentBlock(count);
    mov(ecx, local);
    mov(dword[rsp + 4 * (count - 1)], ecx);
    for (uint32_t i = 0; i + 1 < count; ++i) {
      mov(ecx, Top(int(count - 1 - i)));
      mov(dword[rsp + 4 * i], ecx);
    }
    mov(Top(0), eax);
    mov(ecx, module);
    mov(Top(-1), ecx);
    CallSiteWithBlock(site);
    mov(r14d, eax);
    LoadEventWords();
    CountFor(6);
    jmp(done, T_NEAR);
    L(single);
    borrowing_ = true;
    presetSite_ = &site;
    for (uint32_t p = pc; p < at[6];) p = EmitInstruction(p);
    borrowing_ = false;
    if (presetSite_) throw Xbyak::Error(Xbyak::ERR_INTERNAL);  // the call took another way
    L(done);
    return at[6];
  }
  // The string pool's words native code reads and writes in place.
  static const internal::StringPoolLayout& Pool() {
    static const internal::StringPoolLayout pool = internal::StringPoolForNativeCode();
    return pool;
  }
  // On to `fail` unless edi names a live string (rdi then addresses its
  // slot). Takes rax, rcx and rdx.
  void EmitStringTest(Label& fail) {
    test(edi, Pool().slotBytes - 1);
    jnz(fail, T_NEAR);
    mov(ecx, edi);
    shr(ecx, 16);  // the 64 KiB piece, and its bit in its word
    mov(edx, ecx);
    shr(edx, 6);
    mov(rax, reinterpret_cast<uint64_t>(Pool().slabBits));
    mov(rax, qword[rax + rdx * 8]);
    bt(rax, rcx);
    jnc(fail, T_NEAR);
    mov(rax, reinterpret_cast<uint64_t>(Pool().tag));
    cmp(qword[rdi], rax);
    jne(fail, T_NEAR);
  }
  // eax = the handle a copy of the string edi would get, when that copy
  // is a short string in a freed slot and none of the `others` words below
  // SP is that handle; else on to `fail`. Calls nothing: r10 and r11 stay
  // as they are.
  void EmitNextCopyHandle(uint32_t others, Label& fail) {
    EmitStringTest(fail);
    test(byte[rdi + Pool().capacityOffset], Pool().inlineBit);
    jz(fail, T_NEAR);
    mov(rax, reinterpret_cast<uint64_t>(Pool().nextFreed));
    mov(rax, qword[rax]);
    test(rax, rax);
    jz(fail, T_NEAR);
    for (uint32_t i = 0; i < others; ++i) {
      cmp(eax, Top(int(others - i)));
      je(fail, T_NEAR);
    }
  }
  // StrDelete(edi): a string with no buffer (kept in its slot, or never
  // written) gives its slot back here; anything else (a string with a
  // buffer, a handle that names none) goes to StrDelete.
  void EmitDeleteString() {
    Label call, done;
    EmitStringTest(call);
    test(byte[rdi + Pool().capacityOffset], Pool().inlineBit);
    Label noBuffer;
    jnz(noBuffer);
    cmp(dword[rdi + Pool().capacityOffset], 0);
    jne(call);
    L(noBuffer);
    mov(rax, reinterpret_cast<uint64_t>(Pool().nextFreed));
    mov(rcx, qword[rax]);
    mov(qword[rdi], rcx);
    mov(qword[rax], rdi);
    mov(rax, reinterpret_cast<uint64_t>(Pool().liveCount));
    dec(dword[rax]);
    if (Pool().afterRelease) CallHelper(reinterpret_cast<const void*>(Pool().afterRelease));
    jmp(done);
    L(call);
    CallHelper(reinterpret_cast<const void*>(&StrDelete));
    L(done);
  }

  // After a call of StrCreateCopy or StrCreateFrom with *made = m[SP]:
  // raises the event the single instructions raise when the string could
  // not be made or filled (eax holds the fill's result).
  void RaiseWhenNothingMade() {
    Label raise, done;
    test(eax, eax);
    jnz(raise);
    cmp(Top(0), 0);
    jne(done);
    L(raise);
    CallHelper(reinterpret_cast<const void*>(&RaiseNoMemory));
    L(done);
  }

  // ---- two pushed operands and what uses them, kept in registers ----
  //
  // A B OP [store [Jump]], A B CMP branch, OP store and a constant divisor:
  // the single instructions pass their operands through the stack words,
  // which makes each one wait for the store of the one before. Fused, the
  // operands stay in registers; the stack words are still written as the
  // single instructions write them (pushed operands, result), in the same
  // order, so the memory ends up the same whatever aliases what.
  enum class Source : uint8_t { Local, Global, Constant };
  struct StackOperand {
    Source source;
    uint32_t x;
  };
  static uint32_t IsLoad(uint32_t op) {
    return op == OpMemToStackBp || op == OpBoolMemToStackBp || op == OpMemToStack || op == OpBoolMemToStack ||
           op == OpPushImmediate;
  }
  static uint32_t IsStore(uint32_t op) { return op == OpStackBpToMem || op == OpStackToMem; }
  static uint32_t IsJump(uint32_t op) { return op == OpJump; }
  static uint32_t IsDivision(uint32_t op) { return op == OpDiv || op == OpIDiv || op == OpMod || op == OpIMod; }
  static uint32_t IsFusableOperator(uint32_t op) { return IsSimpleBinary(op) || IsDivision(op); }
  StackOperand OperandAt(uint32_t pc) const {
    const uint32_t op = code_[pc], x = code_[pc + 1];
    if (op == OpPushImmediate) return {Source::Constant, x};
    if (op == OpMemToStackBp || op == OpBoolMemToStackBp) return {Source::Local, x};
    return {Source::Global, x};
  }
  // A division is fused only behind a constant divisor other than 0 (a zero
  // divisor raises an event: the single instruction's business).
  static bool Divides(uint32_t op, const StackOperand& b) {
    return !IsDivision(op) || (b.source == Source::Constant && b.x != 0);
  }

  // The word of the local at BP + offset. Inside a guarded block the guard
  // has checked it; otherwise its index goes into `r`, checked: out of
  // range hands the instruction at `pc` (the first of a fused sequence) to
  // the interpreter.
  Address LocalWord(uint32_t pc, const Reg32& r, uint32_t offset) {
    if (guarded_) return dword[rbx + r13 * 4 + static_cast<int32_t>(offset) * 4];
    mov(r, r13d);
    add(r, offset);
    cmp(r, kMemoryWords);
    InterpretIf(kAE, pc);
    return dword[rbx + r.cvt64() * 4];
  }
  void LoadOperand(const Reg32& r, const StackOperand& o, const Address& local) {
    if (o.source == Source::Constant) mov(r, o.x);
    else if (o.source == Source::Global) mov(r, Word(o.x));
    else mov(r, local);
  }
  // ecx = ecx OP b (edx holds b unless it is a constant).
  void Operate(uint32_t op, const StackOperand& b) {
    const bool k = b.source == Source::Constant;
    switch (op) {
      case OpAdd: k ? add(ecx, b.x) : add(ecx, edx); return;
      case OpSub: k ? sub(ecx, b.x) : sub(ecx, edx); return;
      case OpMul: case OpIMul: k ? imul(ecx, ecx, b.x) : imul(ecx, edx); return;
      case OpOr: k ? or_(ecx, b.x) : or_(ecx, edx); return;
      case OpAnd: k ? and_(ecx, b.x) : and_(ecx, edx); return;
      case OpXor: k ? xor_(ecx, b.x) : xor_(ecx, edx); return;
      case OpDiv: case OpMod: case OpIDiv: case OpIMod: DivideByConstant(op, b.x); return;
      default:
        if (k) cmp(ecx, b.x);
        else cmp(ecx, edx);
        mov(ecx, 0);  // keeps the flags
        db(0x0F);
        db(0x90 | CompareCond(op, false));
        db(0xC1);  // ModRM: register cl
        return;
    }
  }
  // ecx = ecx / k or ecx % k for a constant k other than 0, without a
  // divide instruction (which takes longer than the rest of a loop body):
  // for a 32-bit n and 2 <= d < 2^32, with M = floor((2^64 - 1) / d) + 1,
  // the high half of M * n is n / d, and the high half of (M * n mod 2^64)
  // * d is n % d (Lemire, Kaser and Kurz, "Faster remainder by direct
  // computation"). Signed operators divide the magnitudes and give the
  // quotient and remainder the signs C's truncating division gives them.
  void DivideByConstant(uint32_t op, uint32_t k) {
    const bool isSigned = op == OpIDiv || op == OpIMod, quotient = op == OpDiv || op == OpIDiv;
    if (isSigned && k == 0xFFFFFFFFu) {
      if (op == OpIDiv) neg(ecx);  // wraps, as the interpreter's does
      else xor_(ecx, ecx);
      return;
    }
    uint32_t d = k;
    if (isSigned) {
      if (static_cast<int32_t>(k) < 0) d = 0u - k;  // 2^31 for the lowest value
      mov(esi, ecx);
      sar(esi, 31);  // esi = the sign mask of n
      xor_(ecx, esi);
      sub(ecx, esi);  // ecx = |n|, 2^31 for the lowest value
    }
    UnsignedDivide(quotient, d);
    if (isSigned) {
      // The remainder takes n's sign, the quotient the sign of n * k.
      if (quotient && static_cast<int32_t>(k) < 0) not_(esi);
      xor_(ecx, esi);
      sub(ecx, esi);
    }
  }
  // ecx = ecx / d or ecx % d, unsigned, d >= 1.
  void UnsignedDivide(bool quotient, uint32_t d) {
    if (d == 1) {
      if (!quotient) xor_(ecx, ecx);
      return;
    }
    const uint64_t m = UINT64_MAX / d + 1;
    mov(eax, ecx);  // rax = n
    mov(r9, m);
    mul(r9);  // rdx = n / d, rax = M * n mod 2^64
    if (!quotient) {
      mov(r9d, d);
      mul(r9);  // rdx = n % d
    }
    mov(ecx, edx);
  }

  uint32_t EmitOperandsFused(uint32_t pc) {
    uint32_t at[6];
    // A B CMP BT|BF
    if (Sequence(pc, {IsLoad, IsLoad, IsCompare, IsBranch}, at)) {
      const StackOperand a = OperandAt(at[0]), b = OperandAt(at[1]);
      const uint32_t op = code_[at[2]], target = code_[at[3] + 1];
      BeginPair(pc, 4, a, b, target <= at[3]);
      Operate(op, b);
      mov(Top(0), ecx);  // the comparison's result, popped by the branch
      test(ecx, ecx);
      JumpIf(code_[at[3]] == OpBranchTrue ? kNE : kE, target, TargetKind::Position);
      return at[4];
    }
    // A B OP store [Jump]
    if (Sequence(pc, {IsLoad, IsLoad, IsFusableOperator, IsStore}, at) &&
        Divides(code_[at[2]], OperandAt(at[1]))) {
      const StackOperand a = OperandAt(at[0]), b = OperandAt(at[1]);
      const StackOperand store = {code_[at[3]] == OpStackBpToMem ? Source::Local : Source::Global, code_[at[3] + 1]};
      uint32_t jumpAt[2];
      const bool jump = Sequence(at[4], {IsJump}, jumpAt) && !entered_[at[4]];
      const uint32_t n = jump ? 5 : 4;
      const Address target = store.source == Source::Local ? LocalWord(pc, edi, store.x) : Word(store.x);
      BeginPair(pc, n, a, b, jump && code_[at[4] + 1] <= at[4]);
      Operate(code_[at[2]], b);
      mov(Top(0), ecx);
      mov(target, ecx);
      if (!jump) return at[4];
      JumpTo(code_[at[4] + 1], TargetKind::Position);
      return jumpAt[1];
    }
    // A B OP
    if (Sequence(pc, {IsLoad, IsLoad, IsFusableOperator}, at) && Divides(code_[at[2]], OperandAt(at[1]))) {
      const StackOperand a = OperandAt(at[0]), b = OperandAt(at[1]);
      BeginPair(pc, 3, a, b, false);
      Operate(code_[at[2]], b);
      mov(Top(0), ecx);
      inc(r12d);
      return at[3];
    }
    // constant divisor: I OP
    if (Sequence(pc, {IsPush, IsDivision}, at) && code_[pc + 1] != 0) {
      const StackOperand b{Source::Constant, code_[pc + 1]};
      BudgetCheckFor(pc, 2);
      PushAndOperandChecks(pc);
      CountFor(2);
      mov(Top(0), b.x);
      mov(ecx, Top(1));
      Operate(code_[at[1]], b);
      mov(Top(1), ecx);
      return at[2];
    }
    // OP store
    if (Sequence(pc, {IsSimpleBinary, IsStore}, at)) {
      const uint32_t x = code_[at[1] + 1];
      const bool local = code_[at[1]] == OpStackBpToMem;
      BudgetCheckFor(pc, 2);
      Need(pc, 2);
      const Address target = local ? LocalWord(pc, edi, x) : Word(x);
      CountFor(2);
      mov(ecx, Top(2));
      mov(edx, Top(1));
      Operate(code_[pc], StackOperand{Source::Local, 0});
      mov(Top(2), ecx);
      mov(target, ecx);
      sub(r12d, 2);
      return at[2];
    }
    return 0;
  }

  // The checks of two pushes (and of whatever `n` counts), then both pushed:
  // ecx = a, edx = b, m[SP] = a, m[SP + 1] = b, SP unchanged. Every
  // sequence that begins so writes its result over m[SP] before anything
  // else can observe it, so a's store there is left out unless b is read
  // from memory, which may be that very word.
  void BeginPair(uint32_t pc, uint32_t n, const StackOperand& a, const StackOperand& b, bool backward) {
    BudgetCheckFor(pc, n);
    if (backward) PumpCheck(pc);
    Room(pc, 2);
    const Address aLocal = a.source == Source::Local ? LocalWord(pc, r8d, a.x) : Word(0);
    const Address bLocal = b.source == Source::Local ? LocalWord(pc, r9d, b.x) : Word(0);
    CountFor(n);
    LoadOperand(ecx, a, aLocal);
    if (b.source != Source::Constant) mov(Top(0), ecx);
    LoadOperand(edx, b, bLocal);
    mov(Top(-1), edx);
  }

  // dl = condition
  void SetIf(Cond cc) {
    db(0x0F);
    db(0x90 | cc);
    db(0xC2);  // ModRM: register dl
  }

  // ---- jumps resolved at the end ----
  void JumpTo(uint32_t pc, TargetKind kind) {
    db(0xE9);
    fixups_.push_back({static_cast<uint32_t>(getSize()), pc, kind, FactsAtExit()});
    dd(0);
  }
  void JumpIf(Cond cc, uint32_t pc, TargetKind kind) {
    db(0x0F);
    db(0x80 | cc);
    fixups_.push_back({static_cast<uint32_t>(getSize()), pc, kind, FactsAtExit()});
    dd(0);
  }
  // Hands the instruction at `pc` to the interpreter when `cc` holds.
  void InterpretIf(Cond cc, uint32_t pc) { JumpIf(cc, pc, TargetKind::InterpretStub); }

  void ResolveFixups() {
    std::vector<uint32_t> stubs[3];
    for (auto& s : stubs) s.assign(size_t(words_) + 1, kNone);
    for (const Fixup& f : fixups_) {
      uint32_t target;
      if (f.kind == TargetKind::Position && offsets_[f.pc] != kNone) {
        target = offsets_[f.pc];
        // A jump between guarded blocks whose own guard already proves the
        // target's goes past that guard.
        const auto guard = guards_.find(f.pc);
        if (guard != guards_.end() && f.known.Imply(guard->second.facts)) target = guard->second.after;
      } else {
        const size_t which = f.kind == TargetKind::PumpStub ? 1 : f.kind == TargetKind::EventStub ? 2 : 0;
        const uint32_t exits[3] = {interpretExit_, pumpExit_, eventExit_};
        if (stubs[which][f.pc] == kNone) {
          stubs[which][f.pc] = static_cast<uint32_t>(getSize());
          mov(eax, f.pc);
          db(0xE9);
          dd(uint32_t(exits[which] - (getSize() + 4)));
        }
        target = stubs[which][f.pc];
      }
      rewrite(f.at, uint32_t(target - (f.at + 4)), 4);
    }
  }

  // ---- per-instruction pieces ----
  // Under a budget the interpreter executes the last instruction, so the run
  // ends exactly where it would have.
  void BudgetCheck(uint32_t pc) {
    if (!counted_ || guarded_) return;
    cmp(r15, 1);
    InterpretIf(kE, pc);
  }
  // Every check passed: the instruction counts.
  void Count() {
    if (counted_) dec(r15);
  }
  // r10 holds the address of the pending word, r11 that of the event
  // count (see the entry; reloaded after every call out).
  void PumpCheck(uint32_t pc) {
    cmp(dword[r10], 0);
    JumpIf(kNE, pc, TargetKind::PumpStub);
  }
  void Need(uint32_t pc, uint32_t n) {
    if (guarded_) return;
    cmp(r12d, n);
    InterpretIf(kB, pc);
  }
  void Room(uint32_t pc, uint32_t n) {
    if (guarded_) return;
    cmp(r12d, kMemoryWords - n);
    InterpretIf(kA, pc);
  }
  Address Top(int below = 1) { return dword[rbx + r12 * 4 - 4 * below]; }
  Address Word(uint32_t index) { return dword[rbx + index * 4]; }

  // eax = a (second from top), ecx = b (top).
  void LoadPair(uint32_t pc) {
    Need(pc, 2);
    Count();
    mov(eax, Top(2));
    mov(ecx, Top(1));
  }
  void StorePair() {
    mov(Top(2), eax);
    dec(r12d);
  }
  // eax = (eax cc ecx) as 0/1.
  void Compare(void (Translator::*set)(const Operand&)) {
    xor_(edx, edx);
    cmp(eax, ecx);
    (this->*set)(dl);
    mov(eax, edx);
  }

  // Returns the position after what it translated.
  uint32_t EmitInstruction(uint32_t pc) {
    const uint32_t op = code_[pc];
    const uint32_t x = InstructionLength(op) > 1 ? code_[pc + 1] : 0;
    guarded_ = pc < guardedUntil_;
    const bool afterEventCheck = eventCheckBefore_;
    eventCheckBefore_ = false;
    uint32_t next = EmitFused(pc);
    if (next != 0) {
      FallThrough(next);
      return next;
    }
    next = pc + InstructionLength(op);
    BudgetCheck(pc);
    switch (op) {
      case OpJump:
        // Right after an event check inside a block, that check's test of
        // the pending word serves the jump too.
        if (x <= pc && !(guarded_ && afterEventCheck)) PumpCheck(pc);
        Count();
        JumpTo(x, TargetKind::Position);
        return next;
      case OpBranchTrue:
      case OpBranchFalse:
        if (x <= pc) PumpCheck(pc);
        Need(pc, 1);
        Count();
        dec(r12d);
        cmp(Top(0), 0);
        JumpIf(op == OpBranchTrue ? kNE : kE, x, TargetKind::Position);
        break;
      case OpCall:
        PumpCheck(pc);
        Room(pc, 1);
        Count();
        mov(Top(0), next);
        inc(r12d);
        JumpTo(x, TargetKind::Position);
        return next;
      case OpReturn:
        EmitReturn(pc);
        return next;
      case OpStackToMem:
      case OpStackToBoolMem:
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(ecx, Top(0));
        if (op == OpStackToBoolMem) Booleanize(ecx);
        mov(Word(x), ecx);
        break;
      case OpMemToStack:
      case OpBoolMemToStack:
        Room(pc, 1);
        Count();
        mov(ecx, Word(x));
        mov(Top(0), ecx);
        inc(r12d);
        break;
      case OpStackBpToMem:
      case OpStackBpToBoolMem: {
        const Address local = LocalWord(pc, eax, x);
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(ecx, Top(0));
        if (op == OpStackBpToBoolMem) Booleanize(ecx);
        mov(local, ecx);
        break;
      }
      case OpMemToStackBp:
      case OpBoolMemToStackBp: {
        const Address local = LocalWord(pc, eax, x);
        Room(pc, 1);
        Count();
        mov(ecx, local);
        mov(Top(0), ecx);
        inc(r12d);
        break;
      }
      case OpPushImmediate:
        Room(pc, 1);
        Count();
        mov(Top(0), x);
        inc(r12d);
        break;
      case OpAddStackToSp:
        EmitAddStackToSp(pc, x);
        break;
      case OpSubStackToSp:
        if (guarded_) {
          Count();
          sub(r12d, x);
          break;
        }
        mov(eax, r12d);
        sub(eax, x);
        cmp(eax, kMemoryWords);
        InterpretIf(kA, pc);
        Count();
        mov(r12d, eax);
        break;
      case OpPushBp:
      case OpPushTemp:
        Room(pc, 1);
        Count();
        mov(Top(0), op == OpPushBp ? r13d : r14d);
        inc(r12d);
        if (op == OpPushBp) mov(r13d, r12d);
        break;
      case OpPopBp:
      case OpPopTemp:
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(op == OpPopBp ? r13d : r14d, Top(0));
        break;
      case OpNeg:
      case OpNot:
      case OpLogicalNot:
        Need(pc, 1);
        Count();
        if (op == OpNeg) neg(Top(1));
        else if (op == OpNot) not_(Top(1));
        else {
          xor_(ecx, ecx);
          cmp(Top(1), 0);
          sete(cl);
          mov(Top(1), ecx);
        }
        break;
      case OpDiv:
      case OpMod:
      case OpIDiv:
      case OpIMod:
        EmitDivision(pc, op);
        break;
      case OpShiftLeft:
      case OpIShiftLeft:
      case OpShiftRight:
      case OpIShiftRight:
        EmitShift(pc, op);
        break;
      case OpClearExcept:
        Count();
        break;
      case OpCreateString:
        Room(pc, 1);
        Count();
        CallHelper(reinterpret_cast<const void*>(&CreateString));
        mov(Top(0), eax);
        inc(r12d);
        break;
      case OpDeleteString:
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(edi, Top(0));
        EmitDeleteString();
        break;
      case OpLinkString:
      case OpCopyString:
        Need(pc, 2);
        Count();
        mov(edi, Top(2));
        mov(esi, Top(1));
        CallHelper(reinterpret_cast<const void*>(op == OpLinkString ? &LinkString : &CopyString));
        dec(r12d);
        break;
      case OpLinkConstString:
      case OpCopyConstString:
        Need(pc, 1);
        Count();
        mov(edi, Top(1));
        mov(rsi, reinterpret_cast<uint64_t>(data_ + x));
        CallHelper(reinterpret_cast<const void*>(op == OpLinkConstString ? &LinkConstString : &CopyConstString));
        break;
      case OpModuleCall:
        EmitModuleCall(pc, x, code_[pc + 2]);
        break;
      case OpRegistExcept:
      case OpUnregistExcept:
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(edi, Top(0));
        if (op == OpRegistExcept) {
          mov(esi, x);
          CallHelper(reinterpret_cast<const void*>(&internal::RegisterEventHandler));
        } else {
          CallHelper(reinterpret_cast<const void*>(&internal::UnregisterEventHandler));
        }
        break;
      case OpExceptProcess:
        // One test for both: a waiting message goes to the pump, else a
        // queued event to the interpreter, which delivers it.
        mov(eax, dword[r10]);
        or_(eax, dword[r11]);
        JumpIf(kNE, pc, TargetKind::EventStub);
        Count();
        eventCheckBefore_ = true;
        break;
      default:
        EmitBinary(pc, op);
        break;
    }
    FallThrough(next);
    return next;
  }

  // The next position in the sweep follows directly when it has code.
  void FallThrough(uint32_t next) {
    if (next <= words_ && !(next < words_ && translatable_[next])) JumpTo(next, TargetKind::Position);
  }

  void Booleanize(const Reg32& r) {
    xor_(edx, edx);
    test(r, r);
    setne(dl);
    mov(r, edx);
  }

  // a = a op b for the operators that cannot fail and need no flags.
  void EmitPlainOperator(uint32_t op, const Reg32& a, const Reg32& b) {
    switch (op) {
      case OpAdd: add(a, b); break;
      case OpSub: sub(a, b); break;
      case OpMul: case OpIMul: imul(a, b); break;
      case OpOr: or_(a, b); break;
      case OpAnd: and_(a, b); break;
      default: xor_(a, b); break;
    }
  }

  void EmitBinary(uint32_t pc, uint32_t op) {
    LoadPair(pc);
    switch (op) {
      case OpAdd: case OpSub: case OpMul: case OpIMul: case OpOr: case OpAnd: case OpXor:
        EmitPlainOperator(op, eax, ecx);
        break;
      case OpEqual: Compare(&Translator::sete); break;
      case OpNotEqual: Compare(&Translator::setne); break;
      case OpLess: Compare(&Translator::setl); break;
      case OpGreater: Compare(&Translator::setg); break;
      case OpLessOrEqual: Compare(&Translator::setle); break;
      case OpGreaterOrEqual: Compare(&Translator::setge); break;
      case OpLogicalOr:
        xor_(edx, edx);
        or_(eax, ecx);
        setne(dl);
        mov(eax, edx);
        break;
      case OpLogicalAnd:
        xor_(edx, edx);
        test(eax, eax);
        setne(dl);
        xor_(eax, eax);
        test(ecx, ecx);
        setne(al);
        and_(eax, edx);
        break;
      default:
        break;
    }
    StorePair();
  }

  // A zero divisor raises an event: the interpreter does that instruction.
  void EmitDivision(uint32_t pc, uint32_t op) {
    Need(pc, 2);
    cmp(Top(1), 0);
    InterpretIf(kE, pc);
    Count();
    mov(eax, Top(2));
    mov(ecx, Top(1));
    if (op == OpDiv || op == OpMod) {
      xor_(edx, edx);
      div(ecx);
      if (op == OpMod) mov(eax, edx);
    } else {
      // A divisor of -1 wraps (IDiv) or gives 0 (IMod) without trapping.
      Label general, done;
      cmp(ecx, -1);
      jne(general);
      if (op == OpIDiv) neg(eax);
      else xor_(eax, eax);
      jmp(done);
      L(general);
      cdq();
      idiv(ecx);
      if (op == OpIMod) mov(eax, edx);
      L(done);
    }
    StorePair();
  }

  // Counts of 32 and above (of the low byte) shift everything out.
  void EmitShift(uint32_t pc, uint32_t op) {
    LoadPair(pc);
    and_(ecx, 255);
    if (op == OpIShiftRight) {
      mov(edx, eax);
      sar(edx, 31);
      sar(eax, cl);
    } else {
      xor_(edx, edx);
      if (op == OpShiftRight) shr(eax, cl);
      else shl(eax, cl);
    }
    cmp(ecx, 32);
    cmovae(eax, edx);
    StorePair();
  }

  void EmitAddStackToSp(uint32_t pc, uint32_t x) {
    int32_t n = static_cast<int32_t>(x);
    if (n <= 0) {
      Count();
      return;
    }
    if (uint32_t(n) > kMemoryWords) {  // can never fit
      JumpTo(pc, TargetKind::InterpretStub);
      return;
    }
    if (guarded_) {
      Count();
      ZeroWords(uint32_t(n));
      return;
    }
    mov(eax, kMemoryWords);
    sub(eax, r12d);
    cmp(eax, uint32_t(n));
    InterpretIf(kB, pc);
    Count();
    ZeroWords(uint32_t(n));
  }
  // n words from SP cleared and pushed.
  void ZeroWords(uint32_t n) {
    if (n <= 8) {
      for (uint32_t i = 0; i < n; ++i) mov(dword[rbx + r12 * 4 + 4 * i], 0);
    } else {
      lea(rdi, ptr[rbx + r12 * 4]);
      mov(ecx, n);
      xor_(eax, eax);
      rep();
      stosd();
    }
    add(r12d, n);
  }

  // rsp stays 64-byte aligned inside native code (see the entry), and the
  // machine's registers live in callee-saved registers.
  void CallHelper(const void* fn) {
    mov(rax, reinterpret_cast<uint64_t>(fn));
    call(rax);
    LoadEventWords();
  }
  void LoadEventWords() {
    mov(r10, ptr[rbp + kPendingOff]);
    mov(r11, ptr[rbp + kEventCountOff]);
  }

  // The handle is popped; the arguments stay on the stack for the code
  // after the call to drop. When the site already knows the function for
  // this handle under the current module epoch, native code calls it
  // directly with the argument block on its own stack (what CallModule
  // does, without its frame); anything else goes through CallModule.
  void EmitModuleCall(uint32_t pc, uint32_t nameOffset, uint32_t count) {
    Need(pc, count + 1);
    Count();
    dec(r12d);
    mov(eax, Top(0));
    EmitCallOfSite(pc, nameOffset, count);
  }
  // The call itself: the handle popped (in eax, and still in m[SP]), the
  // arguments below SP; the result goes to Temp (r14d) and stays in eax.
  void EmitCallOfSite(uint32_t pc, uint32_t nameOffset, uint32_t count, const Reg32* argumentRegisters = nullptr) {
    ModuleSite& site = presetSite_ ? *std::exchange(presetSite_, nullptr) : sites_->emplace_back();
    site.name = data_ + nameOffset;
    site.nameOffset = nameOffset;
    site.count = count;
    site.pc = pc;
    Label slow, done;
    TestSiteBound(site, slow, false);
    OpenArgumentBlock(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (argumentRegisters) {
        mov(dword[rsp + 4 * i], argumentRegisters[i]);
        continue;
      }
      mov(ecx, dword[rbx + r12 * 4 - 4 * int32_t(count - i)]);
      mov(dword[rsp + 4 * i], ecx);
    }
    CallSiteWithBlock(site);
    jmp(done, T_NEAR);
    L(slow);
    mov(rdi, rbx);
    mov(esi, r12d);
    mov(rax, reinterpret_cast<uint64_t>(&CallModule));
    call(rax);
    L(done);
    mov(r14d, eax);
    LoadEventWords();
  }

  // Jumps to `unbound` unless the site knows its function for the handle
  // in eax under the current module epoch (with `reader`, a function that
  // only reads its strings). Takes eax and rdx.
  void TestSiteBound(const ModuleSite& site, Label& unbound, bool reader) {
    mov(rdx, reinterpret_cast<uint64_t>(&site));
    cmp(eax, dword[rdx + offsetof(ModuleSite, handle)]);
    jne(unbound, T_NEAR);
    if (reader) cmp(byte[rdx + offsetof(ModuleSite, readsStrings)], 0);
    else cmp(qword[rdx + offsetof(ModuleSite, function)], 0);
    je(unbound, T_NEAR);
    mov(rax, reinterpret_cast<uint64_t>(internal::ModuleEpochWord()));
    mov(eax, dword[rax]);
    cmp(eax, dword[rdx + offsetof(ModuleSite, epoch)]);
    jne(unbound, T_NEAR);
  }
  // The plug-in's copy of the arguments, on the machine's stack (rsp stays
  // 64-byte aligned); words past the first `count` read as 0.
  static constexpr uint32_t kBlockBytes = RUK_MAX_ARGUMENTS * sizeof(RukWord);
  static_assert(kBlockBytes % 64 == 0);
  void OpenArgumentBlock(uint32_t count) {
    sub(rsp, kBlockBytes);
    ClearBlock(kBlockBytes, count * 4);
  }
  // Calls the site's function with the block, then drops the block.
  void CallSiteWithBlock(const ModuleSite& site) {
    mov(rdi, rsp);
    mov(rdx, reinterpret_cast<uint64_t>(&site));
    call(qword[rdx + offsetof(ModuleSite, function)]);
    add(rsp, kBlockBytes);
  }

  // Zeroes [rsp + from rounded down, rsp + bytes) with the widest stores
  // the processor has, leaving no wide register state behind for the C
  // code called next.
  void ClearBlock(uint32_t bytes, uint32_t from) {
    static const Xbyak::util::Cpu cpu;
    if (cpu.has(Xbyak::util::Cpu::tAVX512F)) {
      vpxord(xmm0, xmm0, xmm0);
      for (uint32_t at = from / 64 * 64; at < bytes; at += 64) vmovdqu32(ptr[rsp + at], zmm0);
      vzeroupper();
    } else if (cpu.has(Xbyak::util::Cpu::tAVX)) {
      vpxor(xmm0, xmm0, xmm0);
      for (uint32_t at = from / 32 * 32; at < bytes; at += 32) vmovdqu(ptr[rsp + at], ymm0);
      vzeroupper();
    } else {
      xorps(xmm0, xmm0);
      for (uint32_t at = from / 16 * 16; at < bytes; at += 16) movaps(ptr[rsp + at], xmm0);
    }
  }

  // G h; ModuleCall; SubStackToSp s, then optionally PushTemp; I c; CMP;
  // BT|BF: a call of a module variable's function, its result compared
  // and branched on. The handle goes from its word to the call and the
  // result from the call to the comparison in registers; the stack words
  // are written as the single instructions write them (the handle, then
  // the constant and the comparison's result), in their order. The block's
  // guard has made every stack check and the budget's.
  static uint32_t IsGlobalLoad(uint32_t op) { return op == OpMemToStack || op == OpBoolMemToStack; }
  static uint32_t IsModuleCall(uint32_t op) { return op == OpModuleCall; }
  static uint32_t IsDrop(uint32_t op) { return op == OpSubStackToSp; }
  static uint32_t IsPushTemp(uint32_t op) { return op == OpPushTemp; }
  uint32_t EmitModuleCallFused(uint32_t pc) {
    // Only inside a guarded block, whose guard has made the stack checks.
    if (!guarded_) return 0;
    ArgumentRun run;
    if (!ArgumentsAt(pc, run)) run = ArgumentRun{pc, 0, 0};
    const uint32_t handleAt = run.handleAt;
    uint32_t at[8];
    if (!Sequence(handleAt, {IsGlobalLoad, IsModuleCall, IsDrop}, at)) return 0;
    const uint32_t count = code_[at[1] + 2], drop = code_[at[2] + 1];
    if (drop > kMemoryWords) return 0;  // never runs: the single instruction's failure
    const bool compared =
        Sequence(handleAt, {IsGlobalLoad, IsModuleCall, IsDrop, IsPushTemp, IsPush, IsCompare, IsBranch}, at);
    const uint32_t n = run.instructions + (compared ? 7 : 3);
    const uint32_t target = compared ? code_[at[6] + 1] : 0;
    if (compared && target <= at[6]) PumpCheck(pc);
    CountFor(n);
    EmitArguments(pc, run);
    mov(eax, Word(code_[handleAt + 1]));
    mov(Top(-int(run.words)), eax);  // pushed, and popped again by the call
    if (run.words) add(r12d, run.words);
    EmitCallOfSite(at[1], code_[at[1] + 1], count, run.words ? ArgumentRegisters() : nullptr);
    sub(r12d, drop);
    if (!compared) return at[3];
    const uint32_t c = code_[at[4] + 1], op = code_[at[5]];
    mov(Top(-1), c);
    xor_(edx, edx);
    cmp(eax, c);
    SetIf(CompareCond(op, false));
    mov(Top(0), edx);
    JumpIf(CompareCond(op, code_[at[6]] == OpBranchFalse), target, TargetKind::Position);
    return at[7];
  }

  // The instructions that push a call's arguments, when they are single
  // loads (an absolute word, a local, a constant) and operators that can
  // neither fail nor raise an event, as in "a.Get(t, row - c + n)": they
  // are computed in registers, at most four words deep, and the registers
  // go to the call's block instead of the stack words being read back.
  static constexpr uint32_t kRegisterArguments = 4, kArgumentSteps = 16;
  static const Reg32* ArgumentRegisters() {
    static const Reg32 registers[kRegisterArguments] = {Xbyak::util::esi, Xbyak::util::edi, Xbyak::util::r8d,
                                                        Xbyak::util::r9d};
    return registers;
  }
  struct ArgumentRun {
    uint32_t handleAt;      // where the call's handle is loaded
    uint32_t instructions;  // before it
    uint32_t words;         // the call's arguments
  };
  static uint32_t IsRegisterOperator(uint32_t op) {
    return op == OpAdd || op == OpSub || op == OpMul || op == OpIMul || op == OpOr || op == OpAnd || op == OpXor;
  }
  // True when such a run at `pc`, inside this guarded block and entered
  // only at `pc`, ends in the handle load of a call taking the words it
  // pushed.
  bool ArgumentsAt(uint32_t pc, ArgumentRun& run) const {
    uint32_t depth = 0, p = pc;
    for (uint32_t steps = 0; steps < kArgumentSteps; ++steps) {
      if (p >= words_ || p >= guardedUntil_ || !translatable_[p] || (p != pc && entered_[p])) return false;
      const uint32_t op = code_[p];
      const uint32_t call = p + 2;
      if (depth > 0 && IsGlobalLoad(op) && uint64_t(call) + 2 < words_ && call < guardedUntil_ &&
          code_[call] == OpModuleCall && code_[call + 2] == depth) {
        run = ArgumentRun{p, steps, depth};
        return true;
      }
      if (IsLoad(op) && depth < kRegisterArguments) {
        ++depth;
      } else if (IsRegisterOperator(op) && depth >= 2) {
        --depth;
      } else {
        return false;
      }
      p += InstructionLength(op);
    }
    return false;
  }
  // The run's instructions with their stack words written in their order,
  // each load reading after the writes before it.
  void EmitArguments(uint32_t pc, const ArgumentRun& run) {
    uint32_t depth = 0, p = pc;
    for (uint32_t i = 0; i < run.instructions; ++i) {
      const uint32_t op = code_[p];
      if (IsLoad(op)) {
        const StackOperand a = OperandAt(p);
        const Reg32& r = ArgumentRegisters()[depth];
        LoadOperand(r, a, a.source == Source::Local ? LocalWord(pc, eax, a.x) : Word(0));
        mov(Top(-int(depth)), r);
        ++depth;
      } else {
        const Reg32& a = ArgumentRegisters()[depth - 2];
        const Reg32& b = ArgumentRegisters()[depth - 1];
        EmitPlainOperator(op, a, b);
        mov(Top(-int(depth - 2)), a);
        --depth;
      }
      p += InstructionLength(op);
    }
  }

  // A Return with an empty stack, a bad address or at a handler's end is
  // the interpreter's.
  void EmitReturn(uint32_t pc) {
    PumpCheck(pc);
    test(r12d, r12d);
    InterpretIf(kE, pc);
    mov(eax, Top(1));
    cmp(eax, words_);
    InterpretIf(kAE, pc);
    lea(ecx, ptr[r12 - 1]);
    mov(rdx, ptr[rbp + kHandlerReturnOff]);
    cmp(ecx, dword[rdx]);
    InterpretIf(kE, pc);
    Count();
    mov(r12d, ecx);
    mov(rdx, reinterpret_cast<uint64_t>(entries_));
    mov(rdx, ptr[rdx + rax * 8]);
    test(rdx, rdx);
    db(0x0F);
    db(0x80 | kE);
    dd(uint32_t(interpretExit_ - (getSize() + 4)));  // eax holds the PC
    jmp(rdx);
  }

  const uint32_t* code_;
  uint32_t words_;
  const uint8_t* data_;
  uint32_t dataBytes_;
  bool counted_;
  uint64_t* entries_;
  std::deque<ModuleSite>* sites_;
  std::vector<uint32_t> offsets_;
  std::vector<bool> translatable_;
  std::vector<bool> entered_;
  uint32_t guardedUntil_ = 0;  // the end of the current guarded block
  GuardFacts block_;           // what its guard tested
  int64_t blockDelta_ = 0;     // SP at its end minus SP at its start
  struct Guard {
    GuardFacts facts;
    uint32_t after;  // code offset just past the guard
  };
  std::unordered_map<uint32_t, Guard> guards_;  // by the block's first position
  bool borrowing_ = false;     // emitting the single instructions under a borrowed call
  ModuleSite* presetSite_ = nullptr;  // the site the next ModuleCall emitted uses
  bool guarded_ = false;       // the instruction being emitted lies in one
  bool eventCheckBefore_ = false;
  GuardFacts fallFacts_;  // what holds when code falls into the next position
  std::vector<Fixup> fixups_;
  uint32_t pumpExit_ = 0, interpretExit_ = 0, eventExit_ = 0;
};

}  // namespace

namespace {
// RUK_JIT_PERFMAP=1: each translated position becomes a symbol in
// /tmp/perf-PID.map, the file perf reads for code it finds no binary for,
// so `perf report` and `perf annotate` name the code position a sample
// falls in; the code itself goes to /tmp/ruk-jit-PID-ADDRESS.bin for
// `objdump -D -b binary -m i386:x86-64 --adjust-vma=ADDRESS`. A debugging
// aid; nothing reads the files back.
void WritePerfMap(const Program& program) {
  const char* setting = std::getenv("RUK_JIT_PERFMAP");
  if (!setting || std::strcmp(setting, "1") != 0) return;
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/perf-%d.map", static_cast<int>(getpid()));
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  uint64_t start = 0;
  uint32_t startPc = 0;
  for (uint32_t pc = 0; pc <= program.codeWords; ++pc) {
    const uint64_t at = program.entries[pc];
    if (at == 0) continue;
    if (start != 0 && at > start) std::fprintf(f, "%llx %llx ruk_pc_%04x\n", (unsigned long long)start,
                                               (unsigned long long)(at - start), startPc);
    start = at;
    startPc = pc;
  }
  std::fclose(f);
  std::snprintf(path, sizeof path, "/tmp/ruk-jit-%d-%llx.bin", static_cast<int>(getpid()),
                (unsigned long long)reinterpret_cast<uintptr_t>(program.buffer_));
  if (FILE* code = std::fopen(path, "wb")) {
    std::fwrite(program.buffer_, 1, program.used, code);
    std::fclose(code);
  }
}

}  // namespace

bool Enabled() {
  if (gOverride) return *gOverride;
  const char* setting = std::getenv("RUK_JIT");
  return !(setting && std::strcmp(setting, "0") == 0);
}

void SetOverride(std::optional<bool> on) { gOverride = on; }

Program* Compile(const uint32_t* code, uint32_t codeWords, const uint8_t* data, uint32_t dataBytes,
                 bool counted) {
  if (!Enabled()) return nullptr;
  size_t wanted = kFixedBytes + size_t(codeWords) * kBytesPerWord;
  if (wanted > kMaxCodeBytes) return nullptr;
  size_t page = 4096;
  size_t mapped = (wanted + page - 1) & ~(page - 1);
  std::unique_ptr<Program> program(new (std::nothrow) Program);
  if (!program) return nullptr;
  program->entries.reset(new (std::nothrow) uint64_t[size_t(codeWords) + 1]);
  if (!program->entries) return nullptr;
  void* buffer = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffer == MAP_FAILED) return nullptr;
  program->buffer_ = buffer;
  program->mapped_ = mapped;
  program->counted = counted;
  program->codeWords = codeWords;
  try {
    Translator t(mapped, buffer, code, codeWords, data, dataBytes, counted, program->entries.get(),
                 &program->sites);
    t.Translate();
    program->used = t.getSize();
  } catch (...) {  // Xbyak::Error (buffer full) or no memory: the interpreter runs it
    return nullptr;
  }
  if (mprotect(buffer, mapped, PROT_READ | PROT_EXEC) != 0) return nullptr;
  program->entry = reinterpret_cast<Program::Entry>(buffer);
  WritePerfMap(*program);
  return program.release();
}

void Release(Program* program) { delete program; }

bool Counted(const Program* program) { return program->counted; }

bool HasCode(const Program* program, uint32_t pc) {
  return pc <= program->codeWords && program->entries[pc] != 0;
}

void Run(const Program* program, State& state) {
  program->entry(&state, reinterpret_cast<const void*>(program->entries[state.pc]));
}

}  // namespace ruk::native
