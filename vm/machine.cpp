// The machine: program image, loaders, the run loop and events.
//
// Dispatch is direct threading: before a run, every code position gets the
// address of the handler for the instruction that starts there, taken from
// a label table expanded from the instruction list in vm/opcodes.h. A
// position whose instruction cannot run (a reserved opcode, operand words
// past the end of the code, a jump target outside the code, a memory index
// above 65535, a data reference outside the data area, more than 64
// argument words) gets a handler that reports just that when it is reached,
// so the handlers themselves read their operands without checks. What is
// left to check while running are the stack and BP-relative accesses and
// return addresses, each one unsigned compare.
//
// After every jump, branch, call, return, event check and module
// instruction the loop tests the thread's pending word with one relaxed
// load and only then pumps one message; straight-line instructions go on
// without it.
//
// Events: the queue is guarded by the event semaphore; its count is atomic
// so the event check costs one load while the queue is empty. A handler's
// final return is recognised by the stack: at dispatch the machine notes
// where the return address lies, and the Return that pops exactly that word
// while a handler runs ends the handler. The code is never patched, so a
// handler may call the interrupted function itself.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "vm/event_causes.h"
#include "regular_file.h"
#include "vm/format.h"
#include "vm/handler_table.h"
#include "vm/internal.h"
#include "vm/native.h"
#include "vm/opcodes.h"
#include "vm/superinstructions.h"
#include "vm/terminal_messages.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

using testing::RunEnd;

constexpr uint32_t kQueueSlots = 256;
constexpr uint32_t kWakeMessage = platform::kMsgUser;  // 1024
constexpr uint32_t kNoHandlerReturn = 0xFFFFFFFFu;

// ---- program image ------------------------------------------------------

struct ProgramImage {
  uint32_t codeWords;
  uint32_t dataBytes;
  uint32_t* code;
  uint8_t* data;
  uint32_t* memory;  // kMemoryWords words
  native::Program* native;  // null: the interpreter runs everything
};

ProgramImage* gImage = nullptr;

// One zero-filled block: the image record, the code, the data and memory.
ProgramImage* CreateImage(uint32_t codeWords, uint32_t dataBytes) {
  size_t dataPadded = (size_t(dataBytes) + 7) & ~size_t(7);
  size_t size = sizeof(ProgramImage) + size_t(codeWords) * 4 + dataPadded + size_t(kMemoryWords) * 4;
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (!block) return nullptr;
  auto* image = reinterpret_cast<ProgramImage*>(block);
  image->codeWords = codeWords;
  image->dataBytes = dataBytes;
  image->code = reinterpret_cast<uint32_t*>(block + sizeof(ProgramImage));
  image->data = block + sizeof(ProgramImage) + size_t(codeWords) * 4;
  image->memory = reinterpret_cast<uint32_t*>(image->data + dataPadded);
  return image;
}

// ---- events -----------------------------------------------------------------

struct EventPair {
  int32_t code;
  int32_t argument;
};

// The event queue lives as long as the process, so a plug-in thread that
// raises an event while the image goes away touches nothing freed; events
// are accepted from run start until the image is released.
struct EventQueue {
  platform::Semaphore* semaphore = nullptr;
  EventPair slots[kQueueSlots];
  uint32_t head = 0;
  uint32_t tail = 0;
  std::atomic<uint32_t> count{0};
  bool accepting = false;
  platform::ThreadId machineThread = 0;
};

EventQueue gEvents;

platform::Semaphore* EventSemaphore() {
  static platform::Semaphore* semaphore = platform::CreateSemaphore(1, 1);
  return semaphore;
}

enum class EventState : uint32_t { Enabled = 0, Disabled = 1, InHandler = 2, Waiting = 3 };

using internal::HandlerTable;

// ---- machine state outside the run loop's registers ----------------------

struct MachineState {
  EventState state = EventState::Enabled;
  HandlerTable handlers;
  uint32_t handlerReturn = kNoHandlerReturn;  // SP after popping a handler's return address
  void* instance = nullptr;
  MachineConfig config;
  RunEnd lastEnd = RunEnd::NotRun;
  uint64_t budget = 0;
  bool endProcessReturns = false;
  testing::Registers lastRegisters{};
};

MachineState gMachine;

struct Registers {
  uint32_t pc;
  uint32_t sp;
  uint32_t bp;
  uint32_t temp;
};

// The run's messages go to the embedder's log sink; they are all short.
void LogMessageBytes(const char* bytes, size_t length) {
  if (gMachine.config.log) gMachine.config.log(bytes, length);
}

__attribute__((format(printf, 1, 2))) void LogMessage(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  LogMessageBytes(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

void ReportPosition(uint32_t pc) {
  std::string where = gMachine.config.locator ? gMachine.config.locator(pc) : std::string();
  std::string text = FormatTerminalMessage(TerminalMessage::StoppedAt, pc);
  std::fprintf(stderr, "rukrun: %s%s%s\n", text.c_str(), where.empty() ? "" : ": ", where.c_str());
}

// A push that finds the 65,536-word memory full: in a compiled program
// that is a recursion too deep.
bool IsStackOverflow(const char* what) {
  return std::strncmp(what, "stack pointer above", 19) == 0;
}

const char* InstructionName(uint32_t pc) {
  if (!gImage || pc >= gImage->codeWords) return "end of code";
  return OpcodeInfoFor(gImage->code[pc]).name;
}

// A failed check: the message names the PC and the instruction; the run
// ends as after an invalid instruction.
RunEnd CheckFailed(uint32_t pc, const char* what) {
  LogMessage("ERROR: %s at PC %u (%s).\n", what, pc, InstructionName(pc));
  if (IsStackOverflow(what)) PrintTerminalMessage(TerminalMessage::StackOverflow);
  else PrintTerminalMessage(TerminalMessage::CheckFailed, what);
  ReportPosition(pc);
  return RunEnd::CheckFailed;
}

// An event nobody handles ends the process: message, the plug-ins told
// that the run ends (they close files and release locks), every C stream
// flushed (data a script wrote to files is kept), then out at once.
RunEnd UnhandledEvent(const EventPair& e, uint32_t pc) {
  LogMessage("EXCEPTION(%d,%d)\n", e.code, e.argument);
  std::string why = internal::ExplainUnhandledEvent(e.code, e.argument, &pc);
  std::fprintf(stderr, "rukrun: %s\n", why.c_str());
  ReportPosition(pc);
  if (gMachine.endProcessReturns) return RunEnd::UnhandledEvent;
  internal::ForgetModules();
  std::fflush(nullptr);
  _exit(1);
}

enum class CheckResult { Continue, Unhandled, Overflow };

// The handler's address for `code` into `*address`; false when none is registered.
bool FindHandler(int32_t code, uint32_t* address) { return gMachine.handlers.Find(code, address); }

// The event check: delivers at most one event when delivery is allowed.
// `r.pc` is where the program goes on; a dispatched handler's frame
// remembers it.
CheckResult EventCheck(Registers& r, uint32_t* memory, EventPair* unhandled) {
  if (gEvents.count.load(std::memory_order_acquire) == 0) return CheckResult::Continue;
  if (gMachine.state != EventState::Enabled && gMachine.state != EventState::Waiting)
    return CheckResult::Continue;
  platform::WaitSemaphore(gEvents.semaphore);
  CheckResult result = CheckResult::Continue;
  uint32_t count = gEvents.count.load(std::memory_order_relaxed);
  if (count != 0) {
    EventPair e = gEvents.slots[gEvents.head];
    if (uint32_t handler = 0; FindHandler(e.code, &handler)) {
      if (r.sp > kMemoryWords - 5) {
        result = CheckResult::Overflow;
      } else {
        uint32_t* m = memory;
        m[r.sp++] = r.bp;
        m[r.sp++] = r.temp;
        m[r.sp++] = static_cast<uint32_t>(e.code);
        m[r.sp++] = static_cast<uint32_t>(e.argument);
        m[r.sp++] = r.pc;
        gMachine.handlerReturn = r.sp - 1;
        r.pc = handler;
        gMachine.state = EventState::InHandler;
      }
    } else if (e.code >= 0) {
      *unhandled = e;
      result = CheckResult::Unhandled;
    } else {
      gMachine.state = EventState::Enabled;  // dropped; a waiting program goes on
    }
    if (result == CheckResult::Continue) {
      gEvents.head = (gEvents.head + 1) % kQueueSlots;
      gEvents.count.store(count - 1, std::memory_order_release);
    }
  }
  platform::ReleaseSemaphore(gEvents.semaphore);
  return result;
}

void RegisterHandler(int32_t code, uint32_t address) {
  if (!gMachine.handlers.InsertOrAssign(code, address)) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
}

void UnregisterHandler(int32_t code) { gMachine.handlers.Erase(code); }

// ---- static operand checks ----------------------------------------------

bool DataItemFits(const ProgramImage& image, uint32_t offset) {
  if (image.dataBytes < 4 || offset > image.dataBytes - 4) return false;
  uint32_t length = ReadLE32(image.data + offset);
  return length <= image.dataBytes - offset - 4;
}

// Why the instruction at `pc` cannot run; null when it can.
const char* OperandProblem(const ProgramImage& image, uint32_t pc) {
  uint32_t op = image.code[pc];
  const OpcodeInfo& info = OpcodeInfoFor(op);
  if (uint64_t(pc) + 1 + info.operandWords > image.codeWords) return "operand outside the code area";
  uint32_t x = info.operandWords ? image.code[pc + 1] : 0;
  switch (info.kind) {
    case OperandKind::Target:
      return x < image.codeWords ? nullptr : "target outside the code area";
    case OperandKind::Memory:
      return x < kMemoryWords ? nullptr : "memory index outside 0..65535";
    case OperandKind::DataRef:
      return DataItemFits(image, x) ? nullptr : "data reference outside the data area";
    case OperandKind::ModCall:
      if (!DataItemFits(image, x)) return "data reference outside the data area";
      return image.code[pc + 2] <= RUK_MAX_ARGUMENTS ? nullptr : "argument count above 64";
    default:
      return nullptr;
  }
}

// ---- module call sites -----------------------------------------------------

// What a ModuleCall instruction found last: the function for `handle`
// while the module epoch is `epoch` (null: not found, looked up again).
struct CallSite {
  RukWord handle = 0;
  uint32_t epoch = 0;
  RukPluginFunction function = nullptr;
};

// The argument words into a plug-in call's block (already cleared). The
// usual counts are copied by straight stores: a loop for a count known
// only at run time costs more than the call's other work.
__attribute__((always_inline)) inline void CopyArguments(RukWord* block, const uint32_t* args, uint32_t count) {
  switch (count) {
    case 4: block[3] = args[3]; [[fallthrough]];
    case 3: block[2] = args[2]; [[fallthrough]];
    case 2: block[1] = args[1]; [[fallthrough]];
    case 1: block[0] = args[0]; [[fallthrough]];
    case 0: return;
    default:
      for (uint32_t i = 0; i < count; ++i) block[i] = args[i];
  }
}

// A ModuleCall's work once its handle is popped: the function the site
// keeps for `handle` (looked up again after a module was unloaded) called
// with a copy of the `count` words at `args`; the result is the new Temp.
// A handle of 0 or no function makes no call and gives 0. Shared by the
// single instruction and the fused steps that hold one.
__attribute__((always_inline)) inline RukWord CallModuleFunction(CallSite& site, RukWord handle, const uint32_t* args,
                                                                 uint32_t count, const uint8_t* data,
                                                                 uint32_t nameOffset, uint32_t callPc) {
  if (handle == 0) return 0;
  // The site keeps the function it found for a handle until a module is
  // unloaded; a repeated call costs two compares.
  RukPluginFunction fn = site.function;
  if (__builtin_expect(site.handle != handle || site.epoch != internal::ModuleEpoch() || !fn, 0)) {
    bool isModule = false;  // set by a lookup that finds the module but not the function
    const uint8_t* item = data + nameOffset;
    fn = internal::ModuleFunction(handle, nameOffset, reinterpret_cast<const char*>(item + 4), ReadLE32(item),
                                  &isModule);
    site = CallSite{handle, internal::ModuleEpoch(), fn};
    if (!fn) {
      if (isModule) internal::NoteCauseAddress(callPc);  // the missing function's (4, 0)
      return 0;
    }
  }
  // A copy the plug-in may use as scratch space; words past the arguments
  // read as 0 rather than as whatever the stack held.
  RukWord block[RUK_MAX_ARGUMENTS];
  internal::ClearArgumentBlock(block);
  CopyArguments(block, args, count);
  return fn(block);
}

// Gives each runnable ModuleCall position a site of its own.
template <class Cell>
bool NumberCallSites(std::vector<Cell>& table, std::vector<CallSite>& sites) {
  uint32_t count = 0;
  for (size_t pc = 0; pc + 1 < table.size(); ++pc)
    if (table[pc].word == OpModuleCall) table[pc].site = count++;
  try {
    sites.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---- superinstructions ----------------------------------------------------

// Gives each position where a fusable run starts its fused handler; the
// table already holds every position's single handler, and only positions
// whose single instruction passed the operand checks take part.
template <class Cell>
void ChooseSuperinstructions(const ProgramImage& image, std::vector<Cell>& table, const void* const* fused) {
  if (!internal::SuperinstructionsEnabled()) return;
  struct Context {
    const ProgramImage* image;
    const std::vector<Cell>* table;
  } context{&image, &table};
  auto runnable = [](const void* c, uint32_t pc) {
    const auto* ctx = static_cast<const Context*>(c);
    uint32_t op = ctx->image->code[pc];
    return op < kOpcodeCount && !OperandProblem(*ctx->image, pc);
  };
  for (uint32_t pc = 0; pc < image.codeWords; ++pc) {
    internal::FusedHandler h = internal::ChooseFused(image.code, image.codeWords, pc, runnable, &context);
    if (h != internal::kNotFused) table[pc].handler = fused[h];
  }
}

// ---- the run loop ---------------------------------------------------------

// The machine thread's pending word (see platform::PendingWord), set when
// a run starts.
const std::atomic<uint32_t>* gPendingWord = nullptr;

// Label addresses and computed gotos are a GNU extension, used on purpose
// here and nowhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-label"  // budget_spent in the uncounted loop
template <bool kCounted>
RunEnd Execute(ProgramImage& image, uint64_t budget) {
#define RUK_LABEL_ADDRESS(code, name, ops, kind, tabs) &&op_##name,
  static const void* const kHandlers[kOpcodeCount] = {RUK_OPCODE_LIST(RUK_LABEL_ADDRESS)};
#undef RUK_LABEL_ADDRESS
#define RUK_FUSED_ADDRESS(pattern, op) &&fused_##pattern##_##op,
#define RUK_PUSH_ADDRESS(name, e, n, k0, k1, k2) &&fused_Push_##name,
  static const void* const kFused[internal::kFusedCount] = {nullptr, RUK_FUSED_HANDLERS(RUK_FUSED_ADDRESS)
                                                                RUK_PUSH_RUNS(RUK_PUSH_ADDRESS)};
#undef RUK_FUSED_ADDRESS
#undef RUK_PUSH_ADDRESS

  const uint32_t codeWords = image.codeWords;
  const uint32_t* const code = image.code;
  const uint8_t* const data = image.data;
  uint32_t* const m = image.memory;

  // Each code word with the handler of the instruction starting there, side
  // by side, so one base register serves both dispatch and operands.
  // `site` numbers the module call sites (see op_ModuleCall).
  struct Cell {
    const void* handler;
    uint32_t word;
    uint32_t site;
  };
  std::vector<Cell> table;
  try {
    table.resize(size_t(codeWords) + 1);
  } catch (const std::bad_alloc&) {
    return RunEnd::NotRun;
  }
  for (uint32_t i = 0; i < codeWords; ++i) {
    uint32_t op = code[i];
    table[i].word = op;
    if (op >= kOpcodeCount) table[i].handler = &&invalid_code;
    else if (OperandProblem(image, i)) table[i].handler = &&bad_operand;
    else table[i].handler = kHandlers[op];
  }
  table[codeWords] = Cell{&&past_end, 0, 0};
  std::vector<CallSite> sites;
  if (!NumberCallSites(table, sites)) return RunEnd::NotRun;
  ChooseSuperinstructions(image, table, kFused);
  // Positions with native code enter it; `interpreted` keeps their own
  // handlers for what native code hands back.
  const native::Program* const nativeCode = image.native;
  std::vector<const void*> interpreted;
  if (nativeCode) {
    try {
      interpreted.resize(size_t(codeWords) + 1);
    } catch (const std::bad_alloc&) {
      return RunEnd::NotRun;
    }
    for (uint32_t i = 0; i <= codeWords; ++i) {
      interpreted[i] = table[i].handler;
      if (native::HasCode(nativeCode, i)) table[i].handler = &&native_enter;
    }
  }
  const Cell* const cells = table.data();
  // The pending word's address is read from memory where it is tested
  // rather than held in a register: the registers that survive the calls
  // some handlers make are needed for PC, SP, BP, Temp, the cells and the
  // memory.
  gPendingWord = platform::PendingWord();

  // The PC is kept 64 bits wide in the loop: an operand at cells[pc + k]
  // then needs no 32-bit wrap-around, and one shifted index serves every
  // operand of a handler. It never exceeds the code size.
  size_t pc = 0;
  uint32_t sp = 0, bp = 0, temp = 0;
  const char* failure = nullptr;
  EventPair unhandled{};
  RunEnd end = RunEnd::Returned;
  uint64_t left = budget;

// Straight-line handlers go on to the next handler at once; handlers that
// transfer control (jump, branch, call, return), the event check and the
// module instructions test the pending word first and pump one message
// when it is set. A straight run without those is bounded by the code
// size, and the compiler puts an event check after every statement, so no
// loop can starve windows or timers; a message a plug-in posts to the
// machine is dispatched before the next instruction, as before.
#define NEXT()                                                               \
  do {                                                                       \
    if constexpr (kCounted) {                                                \
      if (--left == 0) goto budget_spent;                                    \
    }                                                                        \
    goto *cells[pc].handler;                                                 \
  } while (0)
#define NEXT_PUMPED()                                                        \
  do {                                                                       \
    if constexpr (kCounted) {                                                \
      if (--left == 0) goto budget_spent;                                    \
    }                                                                        \
    if (__builtin_expect(gPendingWord->load(std::memory_order_relaxed) != 0, 0)) goto pump; \
    goto *cells[pc].handler;                                                           \
  } while (0)
#define FAIL(what)   \
  do {               \
    failure = what;  \
    goto check_failed; \
  } while (0)
// Words the instruction pops, and words it pushes.
#define NEED(n) \
  if (__builtin_expect(sp < (n), 0)) FAIL("stack pointer below 0")
#define ROOM(n) \
  if (__builtin_expect(sp > kMemoryWords - (n), 0)) FAIL("stack pointer above 65535")
#define BP_INDEX(var)                   \
  uint32_t var = bp + cells[pc + 1].word;     \
  if (__builtin_expect(var >= kMemoryWords, 0)) FAIL("BP + offset outside 0..65535")
#define BINARY(expr)                    \
  do {                                  \
    NEED(2);                            \
    uint32_t b = m[sp - 1];             \
    uint32_t a = m[sp - 2];             \
    (void)a;                            \
    (void)b;                            \
    m[sp - 2] = (expr);                 \
    --sp;                               \
    ++pc;                               \
    NEXT();                             \
  } while (0)
#define OPERATOR(name) BINARY(RUK_OP_##name(a, b))
#define SIGNED(v) static_cast<int32_t>(v)
#define EVENT_CHECK(atPc)                                                  \
  do {                                                                     \
    Registers r{static_cast<uint32_t>(pc), sp, bp, temp};                  \
    CheckResult result = EventCheck(r, m, &unhandled);                     \
    pc = r.pc;                                                             \
    sp = r.sp;                                                             \
    bp = r.bp;                                                             \
    temp = r.temp;                                                         \
    if (result == CheckResult::Unhandled) {                                \
      end = UnhandledEvent(unhandled, atPc);                               \
      goto finished;                                                       \
    }                                                                      \
    if (result == CheckResult::Overflow) {                                 \
      end = CheckFailed(atPc, "stack pointer above 65535 at event dispatch"); \
      goto finished;                                                       \
    }                                                                      \
  } while (0)

  goto *cells[pc].handler;

pump : {
  platform::Message msg;
  if (platform::PeekMessage(&msg)) platform::DispatchMessage(msg);
  goto *cells[pc].handler;
}

native_enter : {
  native::State s{static_cast<uint32_t>(pc), sp, bp, temp, left, m,
                  reinterpret_cast<const uint32_t*>(gPendingWord), &gMachine.handlerReturn,
                  reinterpret_cast<const uint32_t*>(&gEvents.count), native::kInterpret};
  native::Run(nativeCode, s);
  pc = s.pc;
  sp = s.sp;
  bp = s.bp;
  temp = s.temp;
  if constexpr (kCounted) left = s.left;
  if (s.exit == native::kPump) {
    platform::Message msg;
    if (platform::PeekMessage(&msg)) platform::DispatchMessage(msg);
  }
  goto *interpreted[pc];
}

op_Jump:
  pc = cells[pc + 1].word;
  NEXT_PUMPED();
op_BranchTrue:
  NEED(1);
  pc = m[--sp] != 0 ? cells[pc + 1].word : pc + 2;
  NEXT_PUMPED();
op_BranchFalse:
  NEED(1);
  pc = m[--sp] == 0 ? cells[pc + 1].word : pc + 2;
  NEXT_PUMPED();
op_Call:
  ROOM(1);
  m[sp++] = static_cast<uint32_t>(pc + 2);
  pc = cells[pc + 1].word;
  NEXT_PUMPED();
op_StackToMem:
  NEED(1);
  m[cells[pc + 1].word] = m[--sp];
  pc += 2;
  NEXT();
op_MemToStack:
op_BoolMemToStack:
  ROOM(1);
  m[sp++] = m[cells[pc + 1].word];
  pc += 2;
  NEXT();
op_StackBpToMem : {
  BP_INDEX(i);
  NEED(1);
  m[i] = m[--sp];
  pc += 2;
  NEXT();
}
op_MemToStackBp:
op_BoolMemToStackBp : {
  BP_INDEX(i);
  ROOM(1);
  m[sp++] = m[i];
  pc += 2;
  NEXT();
}
op_StackToBoolMem:
  NEED(1);
  m[cells[pc + 1].word] = m[--sp] != 0;
  pc += 2;
  NEXT();
op_StackBpToBoolMem : {
  BP_INDEX(i);
  NEED(1);
  m[i] = m[--sp] != 0;
  pc += 2;
  NEXT();
}
op_Return : {
  if (sp == 0) {
    end = RunEnd::Returned;
    goto finished;
  }
  uint32_t target = m[sp - 1];
  if (__builtin_expect(target >= codeWords, 0)) FAIL("return address outside the code area");
  --sp;
  pc = target;
  if (__builtin_expect(sp == gMachine.handlerReturn, 0)) {
    // The handler's own return: restore what the dispatch saved, then
    // deliver the next event before the interrupted instruction runs.
    sp -= 3;
    temp = m[sp];
    bp = m[--sp];
    gMachine.handlerReturn = kNoHandlerReturn;
    gMachine.state = EventState::Enabled;
    EVENT_CHECK(pc);
  }
  NEXT_PUMPED();
}
op_PushImmediate:
  ROOM(1);
  m[sp++] = cells[pc + 1].word;
  pc += 2;
  NEXT();
op_AddStackToSp : {
  int32_t n = SIGNED(cells[pc + 1].word);
  if (n > 0) {
    if (uint32_t(n) > kMemoryWords - sp) FAIL("stack pointer above 65535");
    std::memset(m + sp, 0, size_t(n) * 4);
    sp += uint32_t(n);
  }
  pc += 2;
  NEXT();
}
op_SubStackToSp : {
  uint32_t next = sp - cells[pc + 1].word;
  if (next > kMemoryWords) FAIL("stack pointer outside 0..65535");
  sp = next;
  pc += 2;
  NEXT();
}
op_PushBp:
  ROOM(1);
  m[sp++] = bp;
  bp = sp;
  ++pc;
  NEXT();
op_PopBp:
  NEED(1);
  bp = m[--sp];
  ++pc;
  NEXT();
op_PushTemp:
  ROOM(1);
  m[sp++] = temp;
  ++pc;
  NEXT();
op_PopTemp:
  NEED(1);
  temp = m[--sp];
  ++pc;
  NEXT();
op_Add:
  OPERATOR(Add);
op_Sub:
  OPERATOR(Sub);
op_Mul:
  OPERATOR(Mul);
op_IMul:
  OPERATOR(IMul);
op_Div:
  NEED(2);
  if (m[sp - 1] == 0) {
    RaiseEvent(RUK_EVENT_DIVIDE_BY_ZERO, 0);
    BINARY(0xFFFFFFFFu);
  }
  OPERATOR(Div);
op_IDiv:
  NEED(2);
  if (m[sp - 1] == 0) {
    RaiseEvent(RUK_EVENT_DIVIDE_BY_ZERO, 0);
    BINARY(0x7FFFFFFFu);
  }
  // -2147483648 / -1 wraps to -2147483648.
  OPERATOR(IDiv);
op_Mod:
  NEED(2);
  if (m[sp - 1] == 0) {
    RaiseEvent(RUK_EVENT_DIVIDE_BY_ZERO, 0);
    BINARY(0u);
  }
  OPERATOR(Mod);
op_IMod:
  NEED(2);
  if (m[sp - 1] == 0) {
    RaiseEvent(RUK_EVENT_DIVIDE_BY_ZERO, 0);
    BINARY(0u);
  }
  OPERATOR(IMod);
op_ShiftLeft:
  OPERATOR(ShiftLeft);
op_IShiftLeft:
  OPERATOR(IShiftLeft);
op_ShiftRight:
  OPERATOR(ShiftRight);
op_IShiftRight:
  OPERATOR(IShiftRight);
op_Neg:
  NEED(1);
  m[sp - 1] = 0u - m[sp - 1];
  ++pc;
  NEXT();
op_Not:
  NEED(1);
  m[sp - 1] = ~m[sp - 1];
  ++pc;
  NEXT();
op_Or:
  OPERATOR(Or);
op_And:
  OPERATOR(And);
op_LogicalNot:
  NEED(1);
  m[sp - 1] = m[sp - 1] == 0;
  ++pc;
  NEXT();
op_LogicalOr:
  OPERATOR(LogicalOr);
op_LogicalAnd:
  OPERATOR(LogicalAnd);
op_Xor:
  OPERATOR(Xor);
op_Equal:
  OPERATOR(Equal);
op_NotEqual:
  OPERATOR(NotEqual);
op_Less:
  OPERATOR(Less);
op_Greater:
  OPERATOR(Greater);
op_LessOrEqual:
  OPERATOR(LessOrEqual);
op_GreaterOrEqual:
  OPERATOR(GreaterOrEqual);

op_CreateString : {
  ROOM(1);
  RukString s = StrCreate();
  if (s == 0) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  m[sp++] = s;
  ++pc;
  NEXT();
}
op_DeleteString:
  NEED(1);
  StrDelete(m[--sp]);
  ++pc;
  NEXT();
op_LinkString:
  NEED(2);
  if (StrAppendStr(m[sp - 2], m[sp - 1]) == RUK_NO_MEMORY) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  --sp;
  ++pc;
  NEXT();
op_LinkConstString : {
  NEED(1);
  const uint8_t* item = data + cells[pc + 1].word;
  if (StrAppend(m[sp - 1], reinterpret_cast<const char*>(item + 4), ReadLE32(item)) == RUK_NO_MEMORY)
    RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  pc += 2;
  NEXT();
}
op_CopyString:
  NEED(2);
  if (StrCopy(m[sp - 2], m[sp - 1]) == RUK_NO_MEMORY) RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  --sp;
  ++pc;
  NEXT();
op_CopyConstString : {
  NEED(1);
  const uint8_t* item = data + cells[pc + 1].word;
  if (StrSet(m[sp - 1], reinterpret_cast<const char*>(item + 4), ReadLE32(item)) == RUK_NO_MEMORY)
    RaiseEvent(RUK_EVENT_NO_MEMORY, 0);
  pc += 2;
  NEXT();
}

op_LoadModule:
  NEED(1);
  m[sp - 1] = internal::LoadModuleNamed(m[sp - 1]);
  if (m[sp - 1] == 0) internal::NoteCauseAddress(pc);  // its event points here
  ++pc;
  NEXT_PUMPED();
op_UnloadModule:
  NEED(1);
  internal::UnloadModuleHandle(m[--sp]);
  ++pc;
  NEXT_PUMPED();
op_ModuleCall : {
  uint32_t count = cells[pc + 2].word;
  NEED(count + 1);
  RukWord handle = m[--sp];
  temp = CallModuleFunction(sites[cells[pc].site], handle, m + sp - count, count, data, cells[pc + 1].word,
                            static_cast<uint32_t>(pc));
  pc += 3;
  NEXT_PUMPED();
}

op_DebugNumber : {
  NEED(1);
  uint32_t v = m[--sp];
  LogMessage("0x%08X (%d)\n", v, SIGNED(v));
  ++pc;
  NEXT();
}
op_TraceLine:
  LogMessage("-- line(%d) --\n", SIGNED(cells[pc + 1].word));
  pc += 2;
  NEXT();
op_DebugString : {
  NEED(1);
  RukString s = m[sp - 1];
  uint32_t length = 0;
  if (const char* bytes = StrView(s, &length)) LogMessageBytes(bytes, length);
  ++pc;
  NEXT();
}

op_RegistExcept:
  NEED(1);
  RegisterHandler(SIGNED(m[--sp]), cells[pc + 1].word);
  pc += 2;
  NEXT();
op_UnregistExcept:
  NEED(1);
  UnregisterHandler(SIGNED(m[--sp]));
  ++pc;
  NEXT();
op_ClearExcept:
  // The machine recognises a handler's end by its return, so this word in a
  // compiled file has nothing to restore.
  ++pc;
  NEXT();
op_Halt:
  ++pc;
  if (gMachine.state == EventState::Enabled) {
    gMachine.state = EventState::Waiting;
    platform::PostThreadMessage(gEvents.machineThread, kWakeMessage, 0, 0);
    goto waiting;
  }
  NEXT();
op_DisableExcept:
  if (gMachine.state != EventState::InHandler) gMachine.state = EventState::Disabled;
  ++pc;
  NEXT();
op_EnableExcept:
  if (gMachine.state != EventState::InHandler) gMachine.state = EventState::Enabled;
  ++pc;
  NEXT();
op_ExceptProcess:
  ++pc;
  if (gEvents.count.load(std::memory_order_relaxed) != 0) EVENT_CHECK(pc - 1);
  NEXT_PUMPED();

#include "vm/superinstruction_handlers.inc"

waiting:
  // No instruction runs: wait for a message, dispatch it, check for events.
  while (gMachine.state == EventState::Waiting) {
    platform::Message msg;
    if constexpr (kCounted) {
      // Under a budget nothing may block: a wait with nothing queued ends
      // the run.
      if (!platform::PeekMessage(&msg) || --left == 0) goto budget_spent;
    } else {
      if (!platform::PeekMessage(&msg)) {
        if (gEvents.count.load(std::memory_order_acquire) == 0 && !internal::AnyModuleLoaded()) {
          // No plug-in was ever loaded and nothing is queued: no event can
          // ever come, and the wait would never end.
          end = CheckFailed(pc - 1, "waiting for an event that nothing can raise");
          goto finished;
        }
        platform::GetMessage(&msg);
      }
    }
    platform::DispatchMessage(msg);
    EVENT_CHECK(pc - 1);
  }
  NEXT();

invalid_code:
  LogMessage("INVALID_CODE_ERROR\n");
  PrintTerminalMessage(TerminalMessage::InvalidCode);
  ReportPosition(pc);
  end = RunEnd::InvalidCode;
  goto finished;
bad_operand:
  failure = OperandProblem(image, pc);
  goto check_failed;
past_end:
  failure = "PC outside the code area";
  goto check_failed;
check_failed:
  end = CheckFailed(pc, failure);
  goto finished;
budget_spent:
  end = RunEnd::BudgetSpent;
  goto finished;

finished:
  gMachine.lastRegisters = testing::Registers{static_cast<uint32_t>(pc), sp, bp, temp};
  return end;

#undef NEXT
#undef NEXT_PUMPED
#undef FAIL
#undef NEED
#undef ROOM
#undef BP_INDEX
#undef BINARY
#undef OPERATOR
#undef SIGNED
#undef EVENT_CHECK
}
#pragma GCC diagnostic pop

// The native tier translates the code when it is loaded; the run
// translates again only when the budget or the tier's switch changed since.
void CompileNative(ProgramImage& image) {
  native::Release(image.native);
  image.native = native::Compile(image.code, image.codeWords, image.data, image.dataBytes, gMachine.budget != 0);
}

void EnsureNativeCode(ProgramImage& image) {
  bool wanted = native::Enabled();
  if (!wanted && image.native) {
    native::Release(image.native);
    image.native = nullptr;
  } else if (wanted && (!image.native || native::Counted(image.native) != (gMachine.budget != 0))) {
    CompileNative(image);
  }
}

void ResetEventQueue() {
  platform::WaitSemaphore(gEvents.semaphore);
  gEvents.head = gEvents.tail = 0;
  gEvents.count.store(0, std::memory_order_release);
  gEvents.machineThread = platform::CurrentThread();
  gEvents.accepting = true;
  platform::ReleaseSemaphore(gEvents.semaphore);
}

void StopAcceptingEvents() {
  if (!gEvents.semaphore) return;
  platform::WaitSemaphore(gEvents.semaphore);
  gEvents.accepting = false;
  gEvents.count.store(0, std::memory_order_release);
  gEvents.head = gEvents.tail = 0;
  platform::ReleaseSemaphore(gEvents.semaphore);
}

}  // namespace

// The handler instructions' work, for the native tier.
void internal::RegisterEventHandler(int32_t code, uint32_t address) { RegisterHandler(code, address); }
void internal::UnregisterEventHandler(int32_t code) { UnregisterHandler(code); }

// ---- loaders ---------------------------------------------------------------

int LoadProgramFromMemory(const uint32_t* code, uint32_t codeWords, const uint8_t* data, uint32_t dataBytes) {
  ReleaseProgram();
  ProgramImage* image = CreateImage(codeWords, dataBytes);
  if (!image) return kLoadNoMemory;
  if (codeWords) std::memcpy(image->code, code, size_t(codeWords) * 4);
  if (dataBytes) std::memcpy(image->data, data, dataBytes);
  gImage = image;
  CompileNative(*image);
  return kLoadOk;
}

namespace {

// Code words are stored little-endian; converted in place.
void ConvertCodeWords(uint32_t* code, uint32_t count) {
  auto* bytes = reinterpret_cast<const uint8_t*>(code);
  for (uint32_t i = 0; i < count; ++i) code[i] = ReadLE32(bytes + size_t(i) * 4);
}

// A file shorter than its header says keeps what it holds, by the rule of
// vm/format.h, so a truncated program stops at the end of its code instead
// of running words that were never there.
int LoadImageFromBytes(const uint8_t* bytes, size_t size) {
  ReleaseProgram();
  CompiledFileView file;
  if (!ReadCompiledFile(bytes, size, &file)) return kLoadBadFormat;
  if (!WithinProgramLimits(HeldSizes{file.codeWords, file.dataBytes})) return kLoadNoMemory;
  ProgramImage* image = CreateImage(file.codeWords, file.dataBytes);
  if (!image) return kLoadNoMemory;
  for (uint32_t i = 0; i < file.codeWords; ++i) image->code[i] = file.CodeWord(i);
  if (file.dataBytes) std::memcpy(image->data, file.data, file.dataBytes);
  gImage = image;
  CompileNative(*image);
  return kLoadOk;
}

}  // namespace

namespace testing {
int LoadProgramFromBytes(const uint8_t* bytes, size_t size) { return LoadImageFromBytes(bytes, size); }
}  // namespace testing

// Only regular files are read (a directory, device or pipe is "cannot
// open", and opening never blocks), no further than the sizes the header
// declares, and straight into the image: the file's bytes are never held
// beside it.
int LoadProgram(const char* path) {
  ReleaseProgram();
  platform::RegularFileStatus status;
  uint64_t fileSize = 0;
  const int fd = platform::OpenRegularFile(path, UINT64_MAX, &fileSize, &status);
  if (fd < 0) return kLoadCannotOpen;
  uint8_t header[kCompiledHeaderBytes];
  const int64_t headerSize = platform::ReadFully(fd, header, sizeof header);
  if (headerSize < 4 || std::memcmp(header, kCompiledMagic, 4) != 0) {
    close(fd);
    return headerSize < 0 ? kLoadCannotOpen : kLoadBadFormat;
  }
  // The sizes come from what the file holds, by the rule of vm/format.h.
  const uint64_t bodyInFile = fileSize > kCompiledHeaderBytes ? fileSize - kCompiledHeaderBytes : 0;
  const HeldSizes sizes = SizesHeld(ReadAnnouncedCounts(header, size_t(headerSize)), bodyInFile);
  ProgramImage* image = WithinProgramLimits(sizes) ? CreateImage(sizes.codeWords, sizes.dataBytes) : nullptr;
  if (!image) {
    close(fd);
    return kLoadNoMemory;
  }
  // A file that shrinks while it is read keeps the whole words that came.
  const uint64_t codeBytes = uint64_t(sizes.codeWords) * 4;
  int64_t got = platform::ReadFully(fd, image->code, codeBytes);
  if (got < 0) got = 0;
  if (uint64_t(got) < codeBytes) {
    image->codeWords = static_cast<uint32_t>(got / 4);
    image->dataBytes = 0;
  } else if (sizes.dataBytes) {
    int64_t data = platform::ReadFully(fd, image->data, sizes.dataBytes);
    image->dataBytes = data < 0 ? 0 : static_cast<uint32_t>(data);
  }
  close(fd);
  ConvertCodeWords(image->code, image->codeWords);
  gImage = image;
  return kLoadOk;
}

void ReleaseProgram() {
  StopAcceptingEvents();
  internal::ForgetModules();
  if (gImage) native::Release(gImage->native);
  std::free(gImage);
  gImage = nullptr;
}

// ---- the run ----------------------------------------------------------------

void RunProgram(void* instance) {
  gMachine.instance = instance;
  gMachine.lastEnd = RunEnd::NotRun;
  if (!gImage) return;
  gEvents.semaphore = EventSemaphore();
  if (!gEvents.semaphore) return;
  gMachine.state = EventState::Enabled;
  gMachine.handlers.Clear();
  gMachine.handlerReturn = kNoHandlerReturn;
  ResetEventQueue();
  internal::ForgetEventCause();
  EnsureNativeCode(*gImage);
  gMachine.lastRegisters = testing::Registers{};
  RunEnd end = gMachine.budget ? Execute<true>(*gImage, gMachine.budget) : Execute<false>(*gImage, 0);
  gMachine.handlers.Clear();  // the memory goes with the run
  gMachine.lastEnd = end;
}

void* ProgramInstance() { return gMachine.instance; }

void RaiseEvent(int32_t code, int32_t argument) {
  platform::Semaphore* semaphore = EventSemaphore();
  if (!semaphore) return;
  platform::WaitSemaphore(semaphore);
  if (gEvents.accepting) {
    uint32_t count = gEvents.count.load(std::memory_order_relaxed);
    if (count < kQueueSlots) {
      if (count == kQueueSlots - 1) {
        code = RUK_EVENT_QUEUE_OVERFLOW;  // the last slot tells that events were lost
        argument = 0;
      }
      gEvents.slots[gEvents.tail] = EventPair{code, argument};
      gEvents.tail = (gEvents.tail + 1) % kQueueSlots;
      gEvents.count.store(count + 1, std::memory_order_release);
    }
    platform::PostThreadMessage(gEvents.machineThread, kWakeMessage, 0, 0);
  }
  platform::ReleaseSemaphore(semaphore);
}

void ConfigureMachine(const MachineConfig& config) { gMachine.config = config; }
const MachineConfig& MachineConfiguration() { return gMachine.config; }
void SetSourceLocator(SourceLocator locator) { gMachine.config.locator = locator; }

bool LastRunStoppedByMachine() {
  return gMachine.lastEnd == RunEnd::InvalidCode || gMachine.lastEnd == RunEnd::CheckFailed;
}

namespace testing {

void SetInstructionBudget(uint64_t instructions) { gMachine.budget = instructions; }
void SetEndProcessReturns(bool on) { gMachine.endProcessReturns = on; }
RunEnd LastRunEnd() { return gMachine.lastEnd; }
Registers LastRegisters() { return gMachine.lastRegisters; }
const uint32_t* ProgramMemory() { return gImage ? gImage->memory : nullptr; }
void SetSuperinstructions(bool on) { internal::EnableSuperinstructions(on); }
void SetAppendInPlace(bool on) { internal::EnableAppendInPlace(on); }
void SetTier(Tier tier) {
  native::SetOverride(tier == Tier::Default ? std::nullopt : std::optional<bool>(tier == Tier::Native));
}
uint32_t QueuedEventCount() { return gEvents.count.load(std::memory_order_acquire); }
bool NativeCodeLoaded() { return gImage && gImage->native; }

}  // namespace testing
}  // namespace ruk
