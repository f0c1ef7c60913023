// Choosing superinstructions: which fused handler, if any, a code position
// gets. See superinstructions.h for what fusion promises.
#include "vm/superinstructions.h"

#include <array>
#include <atomic>

namespace ruk::internal {
namespace {

enum class Pattern : uint8_t {
  LLOpS, LIOpS, LLOp, LIOp, IOp, OpS, LICmpBT, LICmpBF, LLCmpBT, LLCmpBF, CmpBT, CmpBF, EJ, EL, LIOpSJ, SAppendBp,
  LE, IOpS, ForAddBT, ForAddBF, ForSubBT, ForSubBF, ELLLOp, RetCmpBT, RetCmpBF, SubTemp,
  ICmpBT, ICmpBF, ELIOp, ELLOp, IOpAddS, IOpSubS, IOpAndS, IOpOrS, IOpXorS, GCallCmpBT, GCallCmpBF, GCallDrop,
  Count
};

constexpr size_t kPatterns = size_t(Pattern::Count);
constexpr uint32_t OpNone = kOpcodeCount;  // the operator slot of patterns without one

// kTable[pattern][operator opcode]: the fused handler, or kNotFused.
using HandlerTable = std::array<std::array<FusedHandler, kOpcodeCount + 1>, kPatterns>;

constexpr HandlerTable BuildTable() {
  HandlerTable t{};
#define RUK_FILL(pattern, op) t[size_t(Pattern::pattern)][Op##op] = kFused_##pattern##_##op;
  RUK_FUSED_HANDLERS(RUK_FILL)
#undef RUK_FILL
  return t;
}

constexpr HandlerTable kTable = BuildTable();

constexpr std::array<uint8_t, kFusedCount> BuildLengths() {
  std::array<uint8_t, kFusedCount> lengths{};
  constexpr uint8_t kPatternLength[kPatterns] = {4, 4, 3, 3, 2, 2, 4, 4, 4, 4, 2, 2, 2, 2, 5, 7, 2, 3, 11, 11, 11, 11, 5, 5, 5, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 7, 7, 3};
#define RUK_LENGTH(pattern, op) lengths[kFused_##pattern##_##op] = kPatternLength[size_t(Pattern::pattern)];
  RUK_FUSED_HANDLERS(RUK_LENGTH)
#undef RUK_LENGTH
#define RUK_PUSH_LENGTH(name, e, n, k0, k1, k2) lengths[kFused_Push_##name] = (e) + (n);
  RUK_PUSH_RUNS(RUK_PUSH_LENGTH)
#undef RUK_PUSH_LENGTH
  return lengths;
}

constexpr std::array<uint8_t, kFusedCount> kLengths = BuildLengths();

// Push runs by [event check first][pushes][kind][kind][kind].
enum PushKind : uint8_t { kKindG, kKindL, kKindI, kKindN, kKinds };
using PushTable = std::array<std::array<std::array<std::array<std::array<FusedHandler, kKinds>, kKinds>, kKinds>, 4>, 2>;

constexpr PushTable BuildPushTable() {
  PushTable t{};
#define RUK_PUSH_FILL(name, e, n, k0, k1, k2) t[e][n][kKind##k0][kKind##k1][kKind##k2] = kFused_Push_##name;
  RUK_PUSH_RUNS(RUK_PUSH_FILL)
#undef RUK_PUSH_FILL
  return t;
}

constexpr PushTable kPushTable = BuildPushTable();

std::atomic<bool> gEnabled{true};
std::atomic<bool> gAppendInPlace{true};

bool IsLoad(uint32_t op) { return op == OpMemToStackBp || op == OpBoolMemToStackBp; }
bool IsDivide(uint32_t op) { return op == OpDiv || op == OpIDiv || op == OpMod || op == OpIMod; }

constexpr uint32_t kWindow = 7;

// Up to seven consecutive runnable instructions from `pc`: opcode and first
// operand word of each.
struct Window {
  uint32_t count = 0;
  uint32_t op[kWindow] = {};
  uint32_t operand[kWindow] = {};
};

Window Decode(const uint32_t* code, uint32_t codeWords, uint32_t pc, RunnableAt runnable, const void* context) {
  Window w;
  while (w.count < kWindow && pc < codeWords && runnable(context, pc)) {
    uint32_t op = code[pc];
    w.op[w.count] = op;
    w.operand[w.count] = InstructionLength(op) > 1 ? code[pc + 1] : 0;
    ++w.count;
    pc += InstructionLength(op);
  }
  return w;
}

FusedHandler Lookup(Pattern p, uint32_t op) { return kTable[size_t(p)][op < kOpcodeCount ? op : OpNone]; }

// An operator after a constant: a dividing one only when the constant is
// not 0 (dividing by 0 raises an event, left to the single instruction).
FusedHandler AfterConstant(Pattern p, uint32_t op, uint32_t constant) {
  if (IsDivide(op) && constant == 0) return kNotFused;
  return Lookup(p, op);
}

FusedHandler Branching(Pattern ifTrue, Pattern ifFalse, uint32_t compare, uint32_t branch) {
  if (branch == OpBranchTrue) return Lookup(ifTrue, compare);
  if (branch == OpBranchFalse) return Lookup(ifFalse, compare);
  return kNotFused;
}

// s = s "text" on a local string s.
bool IsAppendToLocal(const Window& w) {
  static constexpr uint32_t kShape[kWindow] = {OpCreateString, OpMemToStackBp, OpCopyString, OpLinkConstString,
                                               OpMemToStackBp, OpDeleteString, OpStackBpToMem};
  if (w.count < kWindow) return false;
  for (uint32_t i = 0; i < kWindow; ++i)
    if (w.op[i] != kShape[i]) return false;
  return w.operand[1] == w.operand[4] && w.operand[1] == w.operand[6];
}

PushKind KindOfPush(uint32_t op) {
  if (op == OpMemToStack || op == OpBoolMemToStack) return kKindG;
  if (IsLoad(op)) return kKindL;
  if (op == OpPushImmediate) return kKindI;
  return kKindN;
}

bool IsOperator(uint32_t op) { return Lookup(Pattern::IOp, op) != kNotFused; }

bool IsGlobalLoad(uint32_t op) { return op == OpMemToStack || op == OpBoolMemToStack; }

// A module call whose handle is loaded from an absolute word at `i`, then
// the dropping of its arguments: the start of the GCall patterns.
bool StartsModuleCall(const Window& w, uint32_t i) {
  return i + 2 < w.count && IsGlobalLoad(w.op[i]) && w.op[i + 1] == OpModuleCall && w.op[i + 2] == OpSubStackToSp;
}

// G; ModuleCall; SubStackToSp, the result compared and branched on or not
// used at all.
FusedHandler ModuleCallRun(const Window& w) {
  if (!StartsModuleCall(w, 0)) return kNotFused;
  if (w.count >= 7 && w.op[3] == OpPushTemp && w.op[4] == OpPushImmediate)
    if (FusedHandler h = Branching(Pattern::GCallCmpBT, Pattern::GCallCmpBF, w.op[5], w.op[6])) return h;
  return Lookup(Pattern::GCallDrop, OpNone);
}

// A run of pushes at `first` (after an event check when `e`) that ends
// where nothing could combine its last words: not before an operator, nor
// before a push and an operator, which other handlers fuse.
FusedHandler PushRun(const Window& w, uint32_t e) {
  for (uint32_t n = 3; n >= 1; --n) {
    if (n == 1 && !e) break;
    const uint32_t end = e + n;
    if (w.count < end) continue;
    PushKind kind[3] = {kKindN, kKindN, kKindN};
    bool pushes = true;
    for (uint32_t i = 0; i < n; ++i) pushes = pushes && (kind[i] = KindOfPush(w.op[e + i])) != kKindN;
    if (!pushes) continue;
    // The module handle pushed last belongs to its call's fused step.
    if (StartsModuleCall(w, end - 1)) continue;
    if (end < w.count && IsOperator(w.op[end])) continue;
    if (end + 1 < w.count && KindOfPush(w.op[end]) != kKindN && IsOperator(w.op[end + 1])) continue;
    if (FusedHandler h = kPushTable[e][n][kind[0]][kind[1]][kind[2]]) return h;
  }
  return kNotFused;
}

// I c; OP; OP2; S with OP2 one of the operators that fold a value into
// the word below.
FusedHandler ThenCombined(uint32_t op, uint32_t op2, uint32_t constant) {
  switch (op2) {
    case OpAdd: return AfterConstant(Pattern::IOpAddS, op, constant);
    case OpSub: return AfterConstant(Pattern::IOpSubS, op, constant);
    case OpAnd: return AfterConstant(Pattern::IOpAndS, op, constant);
    case OpOr: return AfterConstant(Pattern::IOpOrS, op, constant);
    case OpXor: return AfterConstant(Pattern::IOpXorS, op, constant);
    default: return kNotFused;
  }
}

// A for loop's turn from an event check and a jump at `pc`: the jump's
// target is a step L I Add|Sub S J whose jump leads to a test L I CMP
// BT|BF, every instruction of both runnable.
FusedHandler ForLoopTurn(const uint32_t* code, uint32_t codeWords, uint32_t pc, RunnableAt runnable,
                         const void* context) {
  if (uint64_t(pc) + 1 >= codeWords || code[pc] != OpExceptProcess || code[pc + 1] != OpJump) return kNotFused;
  const Window turn = Decode(code, codeWords, pc, runnable, context);
  if (turn.count < 2 || turn.op[0] != OpExceptProcess || turn.op[1] != OpJump) return kNotFused;
  const uint32_t stepAt = turn.operand[1];
  const Window step = Decode(code, codeWords, stepAt, runnable, context);
  if (step.count < 5 || !IsLoad(step.op[0]) || step.op[1] != OpPushImmediate || step.op[3] != OpStackBpToMem ||
      step.op[4] != OpJump)
    return kNotFused;
  const uint32_t testAt = step.operand[4];
  const Window test = Decode(code, codeWords, testAt, runnable, context);
  if (test.count < 4 || !IsLoad(test.op[0]) || test.op[1] != OpPushImmediate) return kNotFused;
  if (step.op[2] == OpAdd) return Branching(Pattern::ForAddBT, Pattern::ForAddBF, test.op[2], test.op[3]);
  if (step.op[2] == OpSub) return Branching(Pattern::ForSubBT, Pattern::ForSubBF, test.op[2], test.op[3]);
  return kNotFused;
}

// The longest pattern that matches wins.
FusedHandler Choose(const Window& w) {
  const uint32_t* op = w.op;
  if (IsAppendToLocal(w) && gAppendInPlace.load(std::memory_order_relaxed)) return Lookup(Pattern::SAppendBp, OpNone);
  if (w.count >= 5 && op[0] == OpExceptProcess && IsLoad(op[1]) && IsLoad(op[2]) && IsLoad(op[3]))
    if (FusedHandler h = Lookup(Pattern::ELLLOp, op[4])) return h;
  if (w.count >= 5 && IsLoad(op[0]) && op[1] == OpPushImmediate && op[3] == OpStackBpToMem && op[4] == OpJump)
    if (FusedHandler h = Lookup(Pattern::LIOpSJ, op[2])) return h;
  if (w.count >= 4 && op[0] == OpExceptProcess && IsLoad(op[1])) {
    if (IsLoad(op[2]))
      if (FusedHandler h = Lookup(Pattern::ELLOp, op[3])) return h;
    if (op[2] == OpPushImmediate)
      if (FusedHandler h = AfterConstant(Pattern::ELIOp, op[3], w.operand[2])) return h;
  }
  if (w.count >= 3 && op[0] == OpPushImmediate)
    if (FusedHandler h = Branching(Pattern::ICmpBT, Pattern::ICmpBF, op[1], op[2])) return h;
  if (w.count >= 4 && IsLoad(op[0])) {
    FusedHandler h = kNotFused;
    if (IsLoad(op[1]) && op[3] == OpStackBpToMem) h = Lookup(Pattern::LLOpS, op[2]);
    if (op[1] == OpPushImmediate && op[3] == OpStackBpToMem) h = AfterConstant(Pattern::LIOpS, op[2], w.operand[1]);
    if (IsLoad(op[1]) && !h) h = Branching(Pattern::LLCmpBT, Pattern::LLCmpBF, op[2], op[3]);
    if (op[1] == OpPushImmediate && !h) h = Branching(Pattern::LICmpBT, Pattern::LICmpBF, op[2], op[3]);
    if (h) return h;
  }
  if (w.count >= 3 && IsLoad(op[0])) {
    if (IsLoad(op[1])) {
      if (FusedHandler h = Lookup(Pattern::LLOp, op[2])) return h;
    } else if (op[1] == OpPushImmediate) {
      if (FusedHandler h = AfterConstant(Pattern::LIOp, op[2], w.operand[1])) return h;
    }
  }
  if (w.count >= 5 && op[0] == OpSubStackToSp && op[1] == OpPushTemp && op[2] == OpPushImmediate)
    if (FusedHandler h = Branching(Pattern::RetCmpBT, Pattern::RetCmpBF, op[3], op[4])) return h;
  if (FusedHandler h = ModuleCallRun(w)) return h;
  if (FusedHandler h = PushRun(w, op[0] == OpExceptProcess ? 1 : 0)) return h;
  if (w.count >= 4 && op[0] == OpPushImmediate && op[3] == OpStackBpToMem)
    if (FusedHandler h = ThenCombined(op[1], op[2], w.operand[0])) return h;
  if (w.count >= 3 && op[0] == OpPushImmediate && op[2] == OpStackBpToMem)
    if (FusedHandler h = AfterConstant(Pattern::IOpS, op[1], w.operand[0])) return h;
  if (w.count >= 2) {
    if (op[0] == OpPushImmediate) return AfterConstant(Pattern::IOp, op[1], w.operand[0]);
    if (op[0] == OpExceptProcess && op[1] == OpJump) return Lookup(Pattern::EJ, OpNone);
    if (op[0] == OpExceptProcess && IsLoad(op[1])) return Lookup(Pattern::EL, OpNone);
    if (IsLoad(op[0]) && op[1] == OpExceptProcess) return Lookup(Pattern::LE, OpNone);
    if (op[0] == OpSubStackToSp && op[1] == OpPushTemp) return Lookup(Pattern::SubTemp, OpNone);
    if (op[1] == OpStackBpToMem) return Lookup(Pattern::OpS, op[0]);
    return Branching(Pattern::CmpBT, Pattern::CmpBF, op[0], op[1]);
  }
  return kNotFused;
}

}  // namespace

FusedHandler ChooseFused(const uint32_t* code, uint32_t codeWords, uint32_t pc, RunnableAt runnable,
                         const void* context) {
  if (!gEnabled.load(std::memory_order_relaxed)) return kNotFused;
  if (FusedHandler h = ForLoopTurn(code, codeWords, pc, runnable, context)) return h;
  return Choose(Decode(code, codeWords, pc, runnable, context));
}

uint32_t FusedLength(FusedHandler h) { return h < kFusedCount ? kLengths[h] : 0; }

bool SuperinstructionsEnabled() { return gEnabled.load(std::memory_order_relaxed); }
void EnableSuperinstructions(bool on) { gEnabled.store(on, std::memory_order_relaxed); }
void EnableAppendInPlace(bool on) { gAppendInPlace.store(on, std::memory_order_relaxed); }

}  // namespace ruk::internal
