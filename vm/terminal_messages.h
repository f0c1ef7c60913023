// What rukrun tells a person on stderr at run time, in English or, when the
// locale's messages are Japanese, in Japanese. Log.txt keeps its own fixed
// texts; these lines only explain them.
#pragma once

#include <cstdint>
#include <string>

namespace ruk {

// One row per message: id, English, Japanese (printf formats).
#define RUK_TERMINAL_MESSAGES(X)                                                                   \
  X(ProjectNotFound, "cannot open the project file '%s'",                                          \
    "プロジェクトファイル '%s' を開けません")                                                      \
  X(FileNotFound, "file '%s' not found", "ファイル '%s' が見つかりません")                         \
  X(NotRukFile, "file '%s' is not a compiled RUK file (it does not begin with \"RUKa\")",          \
    "ファイル '%s' はコンパイル済みの RUK ファイルではありません (先頭が \"RUKa\" でない)")        \
  X(LoadNoMemory, "not enough memory to load '%s'", "'%s' を読み込むメモリが足りません")           \
  X(LoadSystemError, "system error while loading '%s'", "'%s' の読み込み中にシステムエラー")      \
  X(CompileFailed, "%d compile error(s) in '%s'; nothing was run",                                  \
    "'%2$s' にコンパイルエラーが %1$d 個あるため実行しませんでした")                               \
  X(StoppedAt, "stopped at code address %u", "コードアドレス %u で停止しました")                   \
  X(StackOverflow, "stack overflow: recursion too deep (the 65,536-word memory is full)",          \
    "スタックオーバーフロー: 再帰が深すぎます (65,536 ワードのメモリが一杯)")                      \
  X(CheckFailed, "the machine stopped the program: %s", "仮想マシンがプログラムを停止しました: %s") \
  X(InvalidCode, "the machine stopped the program: invalid instruction",                           \
    "仮想マシンがプログラムを停止しました: 不正な命令")                                            \
  X(UnhandledEvent, "event (%d,%d) was raised and no handler is registered for it (RegistExcept)", \
    "イベント (%d,%d) に対するハンドラが登録されていません (RegistExcept)")                        \
  X(EventDivision, "event (0,0): division by zero", "イベント (0,0): 0 による除算")                \
  X(EventNoMemory, "event (2,0): out of memory", "イベント (2,0): メモリ不足")                     \
  X(EventMissingArgument,                                                                          \
    "event (3,0): a required argument is missing, or a plug-in path is too long",                  \
    "イベント (3,0): 必要な引数がないか、プラグインのパスが長すぎます")                            \
  X(EventNotFound, "event (4,0): a plug-in or one of its functions was not found",                 \
    "イベント (4,0): プラグインまたはその関数が見つかりません")                                    \
  X(NoPlugIn, "event (4,0): LoadModule found no plug-in \"%s\" in the plug-in directory %s",       \
    "イベント (4,0): LoadModule はプラグインディレクトリ %2$s にプラグイン \"%1$s\" を見つけられません") \
  X(NotAPlugIn, "event (4,0): %s is not a RUK plug-in (it cannot be loaded or has no SetUp)",      \
    "イベント (4,0): %s は RUK プラグインではありません (読み込めないか SetUp がない)")            \
  X(NoFunction, "event (4,0): the plug-in \"%s\" has no function \"%s\"",                          \
    "イベント (4,0): プラグイン \"%s\" に関数 \"%s\" がありません")                                \
  X(EventQueueOverflow,                                                                            \
    "event (5,0): the event queue overflowed (256 events waited at once); events were lost",       \
    "イベント (5,0): イベントキューが溢れ (256 個が同時に待機)、イベントが失われました")

// Numbers the messages by expanding the list above, so an id and its two texts are added, removed
// or moved together. The values start at 0 in list order, and the functions below turn an id into
// its format or its finished text. Arguments travel through C varargs, so each call must pass what
// that row's conversions expect: an int for %d, an unsigned value for %u, a C string for %s. Both
// languages receive the same arguments in the same order, whichever one is shown.
enum class TerminalMessage {
// Keeps the id and drops both texts. ProjectNotFound becomes 0, FileNotFound 1 and NotRukFile 2,
// matching the positions of their rows in the table of formats. Giving an id an explicit value
// here would break that match.
#define RUK_TERMINAL_MESSAGE_ID(id, english, japanese) id,
  RUK_TERMINAL_MESSAGES(RUK_TERMINAL_MESSAGE_ID)
#undef RUK_TERMINAL_MESSAGE_ID
};

// The format of `id` in the terminal's language.
const char* TerminalFormat(TerminalMessage id);
// Takes the language from the caller instead of asking the platform for it. The result is a string
// literal that lives as long as the program and still holds its conversions. A Japanese row that
// needs another word order numbers them: for CompileFailed with 3 and 'a', the English text uses 3
// then 'a', while %2$s and %1$d put 'a' first.
const char* TerminalFormat(TerminalMessage id, bool japanese);

// "rukrun: " and the formatted message and a newline, on stderr.
void PrintTerminalMessage(TerminalMessage id, ...);

// The formatted message alone (no prefix, no newline).
std::string FormatTerminalMessage(TerminalMessage id, ...);

}  // namespace ruk
