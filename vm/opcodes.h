// The instruction set: the one table every reader of code walks with.
// The machine expands it into its dispatch table, the compiler's link pass
// into its operand walk, and the disassembler into its listing.
#pragma once
#include <cstdint>

namespace ruk {

// How an operand word is read. The link pass rewrites Target operands
// (label or function ids) into code addresses; nothing else is rewritten.
enum class OperandKind : uint8_t {
  None,      // no operands
  Target,    // code address (a label id before linking)
  Memory,    // absolute memory word index
  BpOffset,  // signed offset from BP
  Immediate, // any 32-bit value
  Count,     // word count
  DataRef,   // byte offset of a data item's length word
  Line,      // listing line number (listed in decimal)
  ModCall,   // data reference, argument count
};

// X(code, Name, operand words, operand kind, tabs after the name in a listing)
#define RUK_OPCODE_LIST(X)                                 \
  X(0, Jump, 1, Target, 3)                                 \
  X(1, BranchTrue, 1, Target, 2)                           \
  X(2, BranchFalse, 1, Target, 2)                          \
  X(3, Call, 1, Target, 3)                                 \
  X(4, StackToMem, 1, Memory, 2)                           \
  X(5, MemToStack, 1, Memory, 2)                           \
  X(6, StackBpToMem, 1, BpOffset, 1)                       \
  X(7, MemToStackBp, 1, BpOffset, 1)                       \
  X(8, StackToBoolMem, 1, Memory, 1)                       \
  X(9, BoolMemToStack, 1, Memory, 1)                       \
  X(10, StackBpToBoolMem, 1, BpOffset, 0)                  \
  X(11, BoolMemToStackBp, 1, BpOffset, 0)                  \
  X(12, Return, 0, None, 0)                                \
  X(13, PushImmediate, 1, Immediate, 1)                    \
  X(14, AddStackToSp, 1, Count, 1)                         \
  X(15, SubStackToSp, 1, Count, 1)                         \
  X(16, PushBp, 0, None, 0)                                \
  X(17, PopBp, 0, None, 0)                                 \
  X(18, PushTemp, 0, None, 0)                              \
  X(19, PopTemp, 0, None, 0)                               \
  X(20, Add, 0, None, 0)                                   \
  X(21, Sub, 0, None, 0)                                   \
  X(22, Mul, 0, None, 0)                                   \
  X(23, IMul, 0, None, 0)                                  \
  X(24, Div, 0, None, 0)                                   \
  X(25, IDiv, 0, None, 0)                                  \
  X(26, Mod, 0, None, 0)                                   \
  X(27, IMod, 0, None, 0)                                  \
  X(28, ShiftLeft, 0, None, 0)                             \
  X(29, IShiftLeft, 0, None, 0)                            \
  X(30, ShiftRight, 0, None, 0)                            \
  X(31, IShiftRight, 0, None, 0)                           \
  X(32, Neg, 0, None, 0)                                   \
  X(33, Not, 0, None, 0)                                   \
  X(34, Or, 0, None, 0)                                    \
  X(35, And, 0, None, 0)                                   \
  X(36, LogicalNot, 0, None, 0)                            \
  X(37, LogicalOr, 0, None, 0)                             \
  X(38, LogicalAnd, 0, None, 0)                            \
  X(39, Xor, 0, None, 0)                                   \
  X(40, Equal, 0, None, 0)                                 \
  X(41, NotEqual, 0, None, 0)                              \
  X(42, Less, 0, None, 0)                                  \
  X(43, Greater, 0, None, 0)                               \
  X(44, LessOrEqual, 0, None, 0)                           \
  X(45, GreaterOrEqual, 0, None, 0)                        \
  X(46, CreateString, 0, None, 0)                          \
  X(47, DeleteString, 0, None, 0)                          \
  X(48, LinkString, 0, None, 0)                            \
  X(49, LinkConstString, 1, DataRef, 1)                    \
  X(50, CopyString, 0, None, 0)                            \
  X(51, CopyConstString, 1, DataRef, 1)                    \
  X(52, LoadModule, 0, None, 0)                            \
  X(53, UnloadModule, 0, None, 0)                          \
  X(54, ModuleCall, 2, ModCall, 2)                         \
  X(55, DebugNumber, 0, None, 0)                           \
  X(56, TraceLine, 1, Line, 2)                             \
  X(57, DebugString, 0, None, 0)                           \
  X(58, RegistExcept, 1, Target, 1)                        \
  X(59, UnregistExcept, 0, None, 0)                        \
  X(60, ClearExcept, 0, None, 0)                           \
  X(61, Halt, 0, None, 0)                                  \
  X(62, DisableExcept, 0, None, 0)                         \
  X(63, EnableExcept, 0, None, 0)                          \
  X(64, ExceptProcess, 0, None, 0)

enum Opcode : uint32_t {
#define RUK_OPCODE_ENUM(code, name, ops, kind, tabs) Op##name = code,
  RUK_OPCODE_LIST(RUK_OPCODE_ENUM)
#undef RUK_OPCODE_ENUM
};

inline constexpr uint32_t kOpcodeCount = 65;  // codes 65 and above are reserved

struct OpcodeInfo {
  const char* name;
  uint8_t operandWords;
  OperandKind kind;
  uint8_t listingTabs;
};

// Indexed by opcode; entry 65 stands for every reserved word.
inline constexpr OpcodeInfo kOpcodeInfo[kOpcodeCount + 1] = {
#define RUK_OPCODE_INFO(code, name, ops, kind, tabs) {#name, ops, OperandKind::kind, tabs},
    RUK_OPCODE_LIST(RUK_OPCODE_INFO)
#undef RUK_OPCODE_INFO
    {"Reserved", 0, OperandKind::None, 0},
};

inline constexpr const OpcodeInfo& OpcodeInfoFor(uint32_t word) {
  return kOpcodeInfo[word < kOpcodeCount ? word : kOpcodeCount];
}

// Length in words of the instruction whose opcode word is `word`.
inline constexpr uint32_t InstructionLength(uint32_t word) {
  return 1u + OpcodeInfoFor(word).operandWords;
}

}  // namespace ruk
