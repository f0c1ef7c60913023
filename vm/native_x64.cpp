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
//     message waits.
//
// W^X: the buffer is mapped read-write, filled, then switched to read and
// execute; it is never writable and executable at once. Its size is bounded
// (kMaxCodeBytes); a program that would need more runs in the interpreter.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>

#include "vm/format.h"
#include "vm/native.h"
#include "vm/opcodes.h"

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
};

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

class Translator : public CodeGenerator {
 public:
  Translator(size_t size, void* buffer, const uint32_t* code, uint32_t codeWords, bool counted,
             uint64_t* entries)
      : CodeGenerator(size, buffer),
        code_(code),
        words_(codeWords),
        counted_(counted),
        entries_(entries),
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
        return true;
      default:
        return false;  // strings, modules, log output, handlers, waiting
    }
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
  bool counted_;
  uint64_t* entries_;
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

Program* Compile(const uint32_t* code, uint32_t codeWords, bool counted) {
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
    Translator t(mapped, buffer, code, codeWords, counted, program->entries.get());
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
