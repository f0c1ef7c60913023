// Superinstructions: short runs of instructions the compiler emits again
// and again, run by one handler instead of one handler each.
//
// They are chosen when a run starts, per code position, through the same
// per-position handler table the single instructions use: the position
// where a run begins gets the fused handler, every other position keeps
// its own handler, so a jump into the middle of a run still finds the
// single instruction there. A fused handler first tests every check its
// instructions would make (stack room, BP + offset in range, nothing
// pending for an event check, the instruction budget); when any would fail
// it hands over to the single handler of its first instruction, so a
// failure reports the same message, PC and instruction name as without
// fusion. When the checks pass it writes exactly the memory words the
// single instructions would write, in the same order.
#pragma once

#include <cstdint>

#include "vm/opcodes.h"

namespace ruk::internal {

// The arithmetic of the binary operators, shared by the single and the
// fused handlers. a is the lower stack word, b the top one.
#define RUK_SIGNED(v) static_cast<int32_t>(v)
#define RUK_OP_Add(a, b) ((a) + (b))
#define RUK_OP_Sub(a, b) ((a) - (b))
#define RUK_OP_Mul(a, b) ((a) * (b))
#define RUK_OP_IMul(a, b) ((a) * (b))
#define RUK_OP_ShiftLeft(a, b) (((b) & 255) < 32 ? (a) << ((b) & 255) : 0u)
#define RUK_OP_IShiftLeft(a, b) RUK_OP_ShiftLeft(a, b)
#define RUK_OP_ShiftRight(a, b) (((b) & 255) < 32 ? (a) >> ((b) & 255) : 0u)
#define RUK_OP_IShiftRight(a, b) \
  (((b) & 255) < 32 ? uint32_t(RUK_SIGNED(a) >> ((b) & 255)) : (RUK_SIGNED(a) < 0 ? 0xFFFFFFFFu : 0u))
#define RUK_OP_Or(a, b) ((a) | (b))
#define RUK_OP_And(a, b) ((a) & (b))
#define RUK_OP_Xor(a, b) ((a) ^ (b))
#define RUK_OP_LogicalOr(a, b) uint32_t((a) != 0 || (b) != 0)
#define RUK_OP_LogicalAnd(a, b) uint32_t((a) != 0 && (b) != 0)
#define RUK_OP_Equal(a, b) uint32_t((a) == (b))
#define RUK_OP_NotEqual(a, b) uint32_t((a) != (b))
#define RUK_OP_Less(a, b) uint32_t(RUK_SIGNED(a) < RUK_SIGNED(b))
#define RUK_OP_Greater(a, b) uint32_t(RUK_SIGNED(a) > RUK_SIGNED(b))
#define RUK_OP_LessOrEqual(a, b) uint32_t(RUK_SIGNED(a) <= RUK_SIGNED(b))
#define RUK_OP_GreaterOrEqual(a, b) uint32_t(RUK_SIGNED(a) >= RUK_SIGNED(b))
// Only with a divisor known not to be 0 (a constant): the zero case raises
// an event and is left to the single instruction.
#define RUK_OP_Div(a, b) ((a) / (b))
#define RUK_OP_IDiv(a, b) (RUK_SIGNED(b) == -1 ? 0u - (a) : uint32_t(RUK_SIGNED(a) / RUK_SIGNED(b)))
#define RUK_OP_Mod(a, b) ((a) % (b))
#define RUK_OP_IMod(a, b) (RUK_SIGNED(b) == -1 ? 0u : uint32_t(RUK_SIGNED(a) % RUK_SIGNED(b)))

// Operators that can neither fail nor raise an event.
#define RUK_PURE_OPS(X, P)                                                                            \
  X(P, Add) X(P, Sub) X(P, Mul) X(P, IMul) X(P, ShiftLeft) X(P, IShiftLeft) X(P, ShiftRight)           \
  X(P, IShiftRight) X(P, Or) X(P, And) X(P, LogicalOr) X(P, LogicalAnd) X(P, Xor) X(P, Equal)        \
  X(P, NotEqual) X(P, Less) X(P, Greater) X(P, LessOrEqual) X(P, GreaterOrEqual)
// Dividing operators, fused only behind a constant divisor other than 0.
#define RUK_DIVIDE_OPS(X, P) X(P, Div) X(P, IDiv) X(P, Mod) X(P, IMod)
// Every operator that may follow a constant.
#define RUK_CONSTANT_OPS(X, P) RUK_PURE_OPS(X, P) RUK_DIVIDE_OPS(X, P)
#define RUK_COMPARE_OPS(X, P) \
  X(P, Equal) X(P, NotEqual) X(P, Less) X(P, Greater) X(P, LessOrEqual) X(P, GreaterOrEqual)

// Every fused handler as X(pattern, operator). The patterns, with L a load
// of a BP-relative word (MemToStackBp or BoolMemToStackBp), S a store of
// one (StackBpToMem), I a PushImmediate, OP an operator, BT/BF a
// BranchTrue/BranchFalse, E an ExceptProcess and J a Jump:
//   LLOpS  L L OP S     LIOpS  L I OP S
//   LLOp   L L OP       LIOp   L I OP       IOp  I OP     OpS  OP S
//   LICmpBT / LICmpBF   L I CMP BT|BF       LLCmpBT / LLCmpBF  L L CMP BT|BF
//   CmpBT / CmpBF       CMP BT|BF           EJ   E J (operator None)
//   EL   E L (operator None)                LIOpSJ  L I OP S J
//   LE   L E (operator None)                IOpS    I OP S
//   ELLLOp  E L L L OP
//   RetCmpBT / RetCmpBF  SubStackToSp n; PushTemp; I; CMP; BT|BF (a call's
//   result compared with a constant)       SubTemp  SubStackToSp n; PushTemp
//   ICmpBT / ICmpBF  I CMP BT|BF           ELIOp  E L I OP    ELLOp  E L L OP
//   IOpAddS / IOpSubS / IOpAndS / IOpOrS / IOpXorS  I OP Add|Sub|And|Or|Xor S
//   (a constant combined with the top word, the result with the word below,
//   and stored, as in "s = s + x % 7")
//   ForAddBT / ForAddBF / ForSubBT / ForSubBF: a for loop's turn, E J
//   to its step L I Add|Sub S J, which jumps to its test L I CMP BT|BF
//   (the operator is the comparison)
// and one pattern-level fast path, SAppendBp, for "s = s \"text\"" on a local
// string: CreateString; L x; CopyString; LinkConstString d; L x;
// DeleteString; S x. It appends to the string in place instead of copying
// it into a new one and deleting the old, so a loop of appends is linear.
// The stack words and the variable end up holding the (same) string's
// handle, with the same content as the new string would have.
#define RUK_FUSED_HANDLERS(X)                                                        \
  RUK_PURE_OPS(X, LLOpS) RUK_PURE_OPS(X, LIOpS) RUK_DIVIDE_OPS(X, LIOpS)             \
  RUK_PURE_OPS(X, LLOp) RUK_PURE_OPS(X, LIOp) RUK_DIVIDE_OPS(X, LIOp)                \
  RUK_PURE_OPS(X, IOp) RUK_DIVIDE_OPS(X, IOp) RUK_PURE_OPS(X, OpS)                   \
  RUK_COMPARE_OPS(X, LICmpBT) RUK_COMPARE_OPS(X, LICmpBF) RUK_COMPARE_OPS(X, LLCmpBT) \
  RUK_COMPARE_OPS(X, LLCmpBF) RUK_COMPARE_OPS(X, CmpBT) RUK_COMPARE_OPS(X, CmpBF)    \
  X(EJ, None) X(EL, None) RUK_PURE_OPS(X, LIOpSJ) X(SAppendBp, None)               \
  X(LE, None) RUK_PURE_OPS(X, IOpS) RUK_DIVIDE_OPS(X, IOpS) RUK_PURE_OPS(X, ELLLOp)   \
  RUK_COMPARE_OPS(X, ForAddBT) RUK_COMPARE_OPS(X, ForAddBF) RUK_COMPARE_OPS(X, ForSubBT) \
  RUK_COMPARE_OPS(X, ForSubBF) RUK_COMPARE_OPS(X, RetCmpBT) RUK_COMPARE_OPS(X, RetCmpBF) X(SubTemp, None) \
  RUK_COMPARE_OPS(X, ICmpBT) RUK_COMPARE_OPS(X, ICmpBF) RUK_PURE_OPS(X, ELIOp) RUK_DIVIDE_OPS(X, ELIOp)   \
  RUK_PURE_OPS(X, ELLOp) RUK_CONSTANT_OPS(X, IOpAddS) RUK_CONSTANT_OPS(X, IOpSubS)                        \
  RUK_CONSTANT_OPS(X, IOpAndS) RUK_CONSTANT_OPS(X, IOpOrS) RUK_CONSTANT_OPS(X, IOpXorS)                   \
  RUK_MODULE_CALL_HANDLERS(X)

// Module calls with the module in an absolute word (G, a MemToStack or
// BoolMemToStack of the handle right before the ModuleCall M), as the
// compiler emits a call of a module variable's function:
//   GCallCmpBT / GCallCmpBF  G; M; SubStackToSp n; PushTemp; I; CMP; BT|BF
//   (the result compared with a constant and branched on, as in
//   "if (a.Get(t, i) == 0)")
//   GCallDrop  G; M; SubStackToSp n (a call as a statement)
#define RUK_MODULE_CALL_HANDLERS(X) \
  RUK_COMPARE_OPS(X, GCallCmpBT) RUK_COMPARE_OPS(X, GCallCmpBF) X(GCallDrop, None)

// Runs of pushes with nothing to combine them (the arguments of a call,
// say), as Y(name, event check first, pushes, kind, kind, kind): G a load
// of an absolute word (MemToStack or BoolMemToStack), L a BP-relative load,
// I a PushImmediate, N none.
#define RUK_PUSH_RUNS(Y) \
  Y(GG, 0, 2, G, G, N) Y(GL, 0, 2, G, L, N) Y(GI, 0, 2, G, I, N) Y(LG, 0, 2, L, G, N) \
  Y(LL, 0, 2, L, L, N) Y(LI, 0, 2, L, I, N) Y(IG, 0, 2, I, G, N) Y(IL, 0, 2, I, L, N) \
  Y(II, 0, 2, I, I, N) Y(GGG, 0, 3, G, G, G) Y(GGL, 0, 3, G, G, L) Y(GGI, 0, 3, G, G, I) \
  Y(GLG, 0, 3, G, L, G) Y(GLL, 0, 3, G, L, L) Y(GLI, 0, 3, G, L, I) Y(GIG, 0, 3, G, I, G) \
  Y(GIL, 0, 3, G, I, L) Y(GII, 0, 3, G, I, I) Y(LGG, 0, 3, L, G, G) Y(LGL, 0, 3, L, G, L) \
  Y(LGI, 0, 3, L, G, I) Y(LLG, 0, 3, L, L, G) Y(LLL, 0, 3, L, L, L) Y(LLI, 0, 3, L, L, I) \
  Y(LIG, 0, 3, L, I, G) Y(LIL, 0, 3, L, I, L) Y(LII, 0, 3, L, I, I) Y(IGG, 0, 3, I, G, G) \
  Y(IGL, 0, 3, I, G, L) Y(IGI, 0, 3, I, G, I) Y(ILG, 0, 3, I, L, G) Y(ILL, 0, 3, I, L, L) \
  Y(ILI, 0, 3, I, L, I) Y(IIG, 0, 3, I, I, G) Y(IIL, 0, 3, I, I, L) Y(III, 0, 3, I, I, I) \
  Y(EG, 1, 1, G, N, N) Y(EI, 1, 1, I, N, N) Y(EGG, 1, 2, G, G, N) Y(EGL, 1, 2, G, L, N) \
  Y(EGI, 1, 2, G, I, N) Y(ELG, 1, 2, L, G, N) Y(ELL, 1, 2, L, L, N) Y(ELI, 1, 2, L, I, N) \
  Y(EIG, 1, 2, I, G, N) Y(EIL, 1, 2, I, L, N) Y(EII, 1, 2, I, I, N) Y(EGGG, 1, 3, G, G, G) \
  Y(EGGL, 1, 3, G, G, L) Y(EGGI, 1, 3, G, G, I) Y(EGLG, 1, 3, G, L, G) Y(EGLL, 1, 3, G, L, L) \
  Y(EGLI, 1, 3, G, L, I) Y(EGIG, 1, 3, G, I, G) Y(EGIL, 1, 3, G, I, L) Y(EGII, 1, 3, G, I, I) \
  Y(ELGG, 1, 3, L, G, G) Y(ELGL, 1, 3, L, G, L) Y(ELGI, 1, 3, L, G, I) Y(ELLG, 1, 3, L, L, G) \
  Y(ELLL, 1, 3, L, L, L) Y(ELLI, 1, 3, L, L, I) Y(ELIG, 1, 3, L, I, G) Y(ELIL, 1, 3, L, I, L) \
  Y(ELII, 1, 3, L, I, I) Y(EIGG, 1, 3, I, G, G) Y(EIGL, 1, 3, I, G, L) Y(EIGI, 1, 3, I, G, I) \
  Y(EILG, 1, 3, I, L, G) Y(EILL, 1, 3, I, L, L) Y(EILI, 1, 3, I, L, I) Y(EIIG, 1, 3, I, I, G) \
  Y(EIIL, 1, 3, I, I, L) Y(EIII, 1, 3, I, I, I)


enum FusedHandler : uint16_t {
  kNotFused = 0,
#define RUK_FUSED_ENUM(pattern, op) kFused_##pattern##_##op,
  RUK_FUSED_HANDLERS(RUK_FUSED_ENUM)
#undef RUK_FUSED_ENUM
#define RUK_PUSH_ENUM(name, e, n, k0, k1, k2) kFused_Push_##name,
  RUK_PUSH_RUNS(RUK_PUSH_ENUM)
#undef RUK_PUSH_ENUM
  kFusedCount
};

// The fused handler for the run of instructions starting at `pc`, or
// kNotFused. `runnable(pc)` tells whether the single instruction at a
// position passed the load-time operand checks; every instruction of a
// run must have.
using RunnableAt = bool (*)(const void* context, uint32_t pc);
FusedHandler ChooseFused(const uint32_t* code, uint32_t codeWords, uint32_t pc, RunnableAt runnable,
                         const void* context);

// Number of instructions a fused handler stands for.
uint32_t FusedLength(FusedHandler h);

// Whether the machine chooses superinstructions (on unless turned off by
// tests that compare both ways).
bool SuperinstructionsEnabled();
void EnableSuperinstructions(bool on);
// Whether the in-place append (SAppendBp) is chosen (on unless a test
// compares handles word by word).
void EnableAppendInPlace(bool on);

}  // namespace ruk::internal
