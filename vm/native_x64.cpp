// The native tier on x86-64, generated with xbyak.
//
// Translation is one linear pass over the code, instruction by instruction
// from position 0 (the way the compiler lays code out), into one buffer:
//
//   - the registers live in machine registers while native code runs:
//     rbx = memory base, r12d = SP, r13d = BP, r14d = Temp, r15 = budget
//     left, rbp = the shared State;
//   - each translated instruction does the interpreter's checks first; a
//     check that would fail jumps to a stub that hands the instruction, with
//     the registers untouched, to the interpreter, which then reports the
//     failure with its own message, PC and instruction name;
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

#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>

#include "vm/event_causes.h"
#include "vm/format.h"
#include "vm/internal.h"
#include "vm/native.h"
#include "vm/opcodes.h"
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

enum class TargetKind : uint8_t { Position, InterpretStub, PumpStub };

// A rel32 field to fill in once every position's address is known.
struct Fixup {
  uint32_t at;  // offset of the rel32 field
  uint32_t pc;
  TargetKind kind;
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
void CopyString(RukString dst, RukString src) { RaiseWhenShort(StrCopy(dst, src)); }
void LinkConstString(RukString s, const uint8_t* item) {
  RaiseWhenShort(StrAppend(s, reinterpret_cast<const char*>(item + 4), ReadLE32(item)));
}
void CopyConstString(RukString s, const uint8_t* item) {
  RaiseWhenShort(StrSet(s, reinterpret_cast<const char*>(item + 4), ReadLE32(item)));
}
void DeleteString(RukString s) { StrDelete(s); }

// The function a module call site calls for `handle`: looked up and kept
// when the site has none for it (null, with the cause noted, when the
// module lacks it).
__attribute__((noinline)) RukPluginFunction BindSite(RukWord handle, ModuleSite* site) {
  bool isModule = false;
  RukPluginFunction fn = internal::ModuleFunction(handle, site->nameOffset,
                                                  reinterpret_cast<const char*>(site->name + 4),
                                                  ReadLE32(site->name), &isModule);
  site->handle = handle;
  site->epoch = internal::ModuleEpoch();
  site->function = fn;
  if (!fn && isModule) internal::NoteCauseAddress(site->pc);  // the missing function's (4, 0)
  return fn;
}

// A module call with the handle at memory[sp] and the arguments below it;
// returns the new Temp. `Clear` clears the 64-word argument block.
template <void (*Clear)(RukWord*)>
__attribute__((always_inline)) inline RukWord CallModuleWith(const uint32_t* memory, uint32_t sp,
                                                             ModuleSite* site) {
  const RukWord handle = memory[sp];
  if (handle == 0) return 0;
  RukPluginFunction fn = site->function;
  if (site->handle != handle || site->epoch != internal::ModuleEpoch() || !fn) {
    fn = BindSite(handle, site);
    if (!fn) return 0;
  }
  // The plug-in's copy of the arguments; words past them read as 0.
  RukWord block[RUK_MAX_ARGUMENTS];
  Clear(block);
  const uint32_t count = site->count;
  for (uint32_t i = 0; i < count; ++i) block[i] = memory[sp - count + i];
  return fn(block);
}

inline void ClearBlock(RukWord* block) {
  internal::ClearArgumentBlock(*reinterpret_cast<RukWord(*)[RUK_MAX_ARGUMENTS]>(block));
}
// Eight 32-byte stores instead of sixteen 16-byte ones, where the
// processor has them.
__attribute__((target("avx2"))) inline void ClearBlockWide(RukWord* block) {
  using Words8 = RukWord __attribute__((vector_size(32)));
  const Words8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 8
  for (unsigned i = 0; i < RUK_MAX_ARGUMENTS / 8; ++i) __builtin_memcpy(block + 8 * i, &zero, sizeof zero);
}

RukWord CallModule(const uint32_t* memory, uint32_t sp, ModuleSite* site) {
  return CallModuleWith<ClearBlock>(memory, sp, site);
}
__attribute__((target("avx2"))) RukWord CallModuleWide(const uint32_t* memory, uint32_t sp, ModuleSite* site) {
  return CallModuleWith<ClearBlockWide>(memory, sp, site);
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
      offsets_[pc] = static_cast<uint32_t>(getSize());
      pc = EmitInstruction(pc);  // positions inside a fused sequence get no entry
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
    sub(rsp, 8);
    mov(rbp, rdi);
    mov(rbx, ptr[rbp + kMemOff]);
    mov(r12d, dword[rbp + kSpOff]);
    mov(r13d, dword[rbp + kBpOff]);
    mov(r14d, dword[rbp + kTempOff]);
    mov(r15, ptr[rbp + kLeftOff]);
    jmp(rsi);

    // Exits take the PC in eax.
    align(16);
    pumpExit_ = static_cast<uint32_t>(getSize());
    mov(dword[rbp + kExitOff], uint32_t(kPump));
    Label save;
    jmp(save, T_NEAR);
    align(16);
    interpretExit_ = static_cast<uint32_t>(getSize());
    mov(dword[rbp + kExitOff], uint32_t(kInterpret));
    L(save);
    mov(dword[rbp + kPcOff], eax);
    mov(dword[rbp + kSpOff], r12d);
    mov(dword[rbp + kBpOff], r13d);
    mov(dword[rbp + kTempOff], r14d);
    mov(ptr[rbp + kLeftOff], r15);
    add(rsp, 8);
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
      case OpCopyConstString: case OpModuleCall: case OpRegistExcept: case OpUnregistExcept:
        return true;
      case OpCreateString:
        // "s = s text" on a local is the interpreter's: it appends in place.
        return !StartsAppendToLocal(pc);
      default:
        return false;  // module loading, log output, waiting
    }
  }

  bool DataItemFits(uint32_t offset) const {
    if (dataBytes_ < 4 || offset > dataBytes_ - 4) return false;
    return ReadLE32(data_ + offset) <= dataBytes_ - offset - 4;
  }

  // CreateString; L x; CopyString; LinkConstString d; L x; DeleteString;
  // StackBpToMem x, the run the interpreter turns into an append in place.
  bool StartsAppendToLocal(uint32_t pc) const {
    static constexpr uint32_t kShape[] = {OpCreateString, OpMemToStackBp, OpCopyString, OpLinkConstString,
                                          OpMemToStackBp, OpDeleteString, OpStackBpToMem};
    uint32_t p = pc;
    for (uint32_t op : kShape) {
      if (p >= words_ || code_[p] != op) return false;
      p += InstructionLength(op);
    }
    return true;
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
  }

  // ---- fused sequences ----
  // A run of translatable instructions starting at `pc` none of which but
  // the first is entered from elsewhere; returns the positions, or empty.
  bool Sequence(uint32_t pc, std::initializer_list<uint32_t (*)(uint32_t)> kinds, uint32_t* at) const {
    uint32_t p = pc;
    size_t i = 0;
    for (auto kind : kinds) {
      if (p >= words_ || !translatable_[p] || (i > 0 && entered_[p]) || !kind(code_[p])) return false;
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
  // Under a budget a fused sequence of `n` runs whole or not at all.
  void BudgetCheckFor(uint32_t pc, uint32_t n) {
    if (!counted_) return;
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
    if (uint32_t next = EmitOperandsFused(pc)) return next;
    uint32_t at[4];
    if (Sequence(pc, {IsPush, IsCompare, IsBranch}, at)) {
      uint32_t k = code_[pc + 1], op = code_[at[1]], target = code_[at[2] + 1];
      bool backward = target <= at[2];
      BudgetCheckFor(pc, 3);
      if (backward) PumpCheck(pc);
      lea(eax, ptr[r12 - 1]);  // 1 <= SP <= 65535
      cmp(eax, kMemoryWords - 2);
      InterpretIf(kA, pc);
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
      lea(eax, ptr[r12 - 1]);  // 1 <= SP <= 65535
      cmp(eax, kMemoryWords - 2);
      InterpretIf(kA, pc);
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

  // The BP-relative index of a local into `r`, checked: out of range hands
  // the first instruction of the sequence to the interpreter.
  void LocalIndex(uint32_t pc, const Reg32& r, uint32_t offset) {
    mov(r, r13d);
    add(r, offset);
    cmp(r, kMemoryWords);
    InterpretIf(kAE, pc);
  }
  void LoadOperand(const Reg32& r, const StackOperand& o, const Reg64& index) {
    if (o.source == Source::Constant) mov(r, o.x);
    else if (o.source == Source::Global) mov(r, Word(o.x));
    else mov(r, dword[rbx + index * 4]);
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
    mov(r11, m);
    mul(r11);  // rdx = n / d, rax = M * n mod 2^64
    if (!quotient) {
      mov(r11d, d);
      mul(r11);  // rdx = n % d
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
      if (store.source == Source::Local) LocalIndex(pc, r10d, store.x);
      BeginPair(pc, n, a, b, jump && code_[at[4] + 1] <= at[4]);
      Operate(code_[at[2]], b);
      mov(Top(0), ecx);
      if (store.source == Source::Local) mov(dword[rbx + r10 * 4], ecx);
      else mov(Word(store.x), ecx);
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
      lea(eax, ptr[r12 - 1]);  // 1 <= SP <= 65535
      cmp(eax, kMemoryWords - 2);
      InterpretIf(kA, pc);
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
      if (local) LocalIndex(pc, r10d, x);
      CountFor(2);
      mov(ecx, Top(2));
      mov(edx, Top(1));
      Operate(code_[pc], StackOperand{Source::Local, 0});
      mov(Top(2), ecx);
      if (local) mov(dword[rbx + r10 * 4], ecx);
      else mov(Word(x), ecx);
      sub(r12d, 2);
      return at[2];
    }
    return 0;
  }

  // The checks of two pushes (and of whatever `n` counts), then both pushed:
  // ecx = a, edx = b, m[SP] = a, m[SP + 1] = b, SP unchanged.
  void BeginPair(uint32_t pc, uint32_t n, const StackOperand& a, const StackOperand& b, bool backward) {
    BudgetCheckFor(pc, n);
    if (backward) PumpCheck(pc);
    Room(pc, 2);
    if (a.source == Source::Local) LocalIndex(pc, r8d, a.x);
    if (b.source == Source::Local) LocalIndex(pc, r9d, b.x);
    CountFor(n);
    LoadOperand(ecx, a, r8);
    mov(Top(0), ecx);
    LoadOperand(edx, b, r9);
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
    fixups_.push_back({static_cast<uint32_t>(getSize()), pc, kind});
    dd(0);
  }
  void JumpIf(Cond cc, uint32_t pc, TargetKind kind) {
    db(0x0F);
    db(0x80 | cc);
    fixups_.push_back({static_cast<uint32_t>(getSize()), pc, kind});
    dd(0);
  }
  // Hands the instruction at `pc` to the interpreter when `cc` holds.
  void InterpretIf(Cond cc, uint32_t pc) { JumpIf(cc, pc, TargetKind::InterpretStub); }

  void ResolveFixups() {
    std::vector<uint32_t> interpretStubs(size_t(words_) + 1, kNone), pumpStubs(size_t(words_) + 1, kNone);
    for (const Fixup& f : fixups_) {
      uint32_t target;
      if (f.kind == TargetKind::Position && offsets_[f.pc] != kNone) {
        target = offsets_[f.pc];
      } else {
        bool pump = f.kind == TargetKind::PumpStub;
        std::vector<uint32_t>& stubs = pump ? pumpStubs : interpretStubs;
        if (stubs[f.pc] == kNone) {
          stubs[f.pc] = static_cast<uint32_t>(getSize());
          mov(eax, f.pc);
          db(0xE9);
          dd(uint32_t((pump ? pumpExit_ : interpretExit_) - (getSize() + 4)));
        }
        target = stubs[f.pc];
      }
      rewrite(f.at, uint32_t(target - (f.at + 4)), 4);
    }
  }

  // ---- per-instruction pieces ----
  // Under a budget the interpreter executes the last instruction, so the run
  // ends exactly where it would have.
  void BudgetCheck(uint32_t pc) {
    if (!counted_) return;
    cmp(r15, 1);
    InterpretIf(kE, pc);
  }
  // Every check passed: the instruction counts.
  void Count() {
    if (counted_) dec(r15);
  }
  void PumpCheck(uint32_t pc) {
    mov(rdx, ptr[rbp + kPendingOff]);
    cmp(dword[rdx], 0);
    JumpIf(kNE, pc, TargetKind::PumpStub);
  }
  void Need(uint32_t pc, uint32_t n) {
    cmp(r12d, n);
    InterpretIf(kB, pc);
  }
  void Room(uint32_t pc, uint32_t n) {
    cmp(r12d, kMemoryWords - n);
    InterpretIf(kA, pc);
  }
  // eax = BP + offset, checked.
  void BpIndex(uint32_t pc, uint32_t offset) {
    mov(eax, r13d);
    add(eax, offset);
    cmp(eax, kMemoryWords);
    InterpretIf(kAE, pc);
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
    uint32_t next = EmitFused(pc);
    if (next != 0) {
      FallThrough(next);
      return next;
    }
    next = pc + InstructionLength(op);
    BudgetCheck(pc);
    switch (op) {
      case OpJump:
        if (x <= pc) PumpCheck(pc);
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
      case OpStackBpToBoolMem:
        BpIndex(pc, x);
        Need(pc, 1);
        Count();
        dec(r12d);
        mov(ecx, Top(0));
        if (op == OpStackBpToBoolMem) Booleanize(ecx);
        mov(dword[rbx + rax * 4], ecx);
        break;
      case OpMemToStackBp:
      case OpBoolMemToStackBp:
        BpIndex(pc, x);
        Room(pc, 1);
        Count();
        mov(ecx, dword[rbx + rax * 4]);
        mov(Top(0), ecx);
        inc(r12d);
        break;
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
        CallHelper(reinterpret_cast<const void*>(&DeleteString));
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
        // With an event queued the interpreter delivers it.
        PumpCheck(pc);
        mov(rdx, ptr[rbp + kEventCountOff]);
        cmp(dword[rdx], 0);
        InterpretIf(kNE, pc);
        Count();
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

  void EmitBinary(uint32_t pc, uint32_t op) {
    LoadPair(pc);
    switch (op) {
      case OpAdd: add(eax, ecx); break;
      case OpSub: sub(eax, ecx); break;
      case OpMul: case OpIMul: imul(eax, ecx); break;
      case OpOr: or_(eax, ecx); break;
      case OpAnd: and_(eax, ecx); break;
      case OpXor: xor_(eax, ecx); break;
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
    mov(eax, kMemoryWords);
    sub(eax, r12d);
    cmp(eax, uint32_t(n));
    InterpretIf(kB, pc);
    Count();
    if (n <= 8) {
      for (int i = 0; i < n; ++i) mov(dword[rbx + r12 * 4 + 4 * i], 0);
    } else {
      lea(rdi, ptr[rbx + r12 * 4]);
      mov(ecx, uint32_t(n));
      xor_(eax, eax);
      rep();
      stosd();
    }
    add(r12d, uint32_t(n));
  }

  // rsp stays 16-byte aligned inside native code (see the entry), and the
  // machine's registers live in callee-saved registers.
  void CallHelper(const void* fn) {
    mov(rax, reinterpret_cast<uint64_t>(fn));
    call(rax);
  }

  // The handle is popped; the arguments stay on the stack for the code
  // after the call to drop.
  void EmitModuleCall(uint32_t pc, uint32_t nameOffset, uint32_t count) {
    ModuleSite& site = sites_->emplace_back();
    site.name = data_ + nameOffset;
    site.nameOffset = nameOffset;
    site.count = count;
    site.pc = pc;
    Need(pc, count + 1);
    Count();
    dec(r12d);
    mov(rdi, rbx);
    mov(esi, r12d);
    mov(rdx, reinterpret_cast<uint64_t>(&site));
    static const bool wide = __builtin_cpu_supports("avx2");
    CallHelper(reinterpret_cast<const void*>(wide ? &CallModuleWide : &CallModule));
    mov(r14d, eax);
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
  std::vector<Fixup> fixups_;
  uint32_t pumpExit_ = 0, interpretExit_ = 0;
};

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
  } catch (...) {  // Xbyak::Error (buffer full) or no memory: the interpreter runs it
    return nullptr;
  }
  if (mprotect(buffer, mapped, PROT_READ | PROT_EXEC) != 0) return nullptr;
  program->entry = reinterpret_cast<Program::Entry>(buffer);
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
