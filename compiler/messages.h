// The compiler's error messages in both languages: the one table every
// compiler reports from. Log.txt and the listing always get the Japanese
// text the compiler reports ("ERROR: ", the text, a newline); the terminal
// shows the English text unless the locale's messages are Japanese. One row
// per message: id, the Japanese format, the English format (each "%s"
// stands for the same text in both; a row without English text shows the
// reported text on the terminal too).
#pragma once

#include <string>

namespace ruk {

#define RUK_COMPILER_MESSAGES(X)                                                                   \
  X(NotFoundNamed, "'%s' が見つからない", "'%s' expected")                                         \
  X(NoRightParen, "')' が見つからない", "')' expected")                                            \
  X(CommaMissing, "',' が見つからない", "',' expected")                                            \
  X(NoRightBrace, "'}' が見つからない", "'}' expected before the end of the file")                 \
  X(DivisionByZero, "0 除算", "division by zero in a constant expression")                         \
  X(NoStartUp, "StartUp が存在しない", "no function StartUp: define 'function int StartUp()'")     \
  X(BreakOutsideLoop, "break できない場所に break がある", "break outside a loop")                 \
  X(LabelNoMemory, "not メモリ不足", "out of memory (labels)")                                     \
  X(VariableDeclared, "すでに宣言済みの変数", "variable already declared")                         \
  X(ParameterDeclared, "すでに宣言済みの引数名", "parameter name already used")                    \
  X(NotAFunctionName, "すでに関数以外の名前として宣言済みの名前",                                  \
    "the name is already declared as something other than a function")                            \
  X(IncludeTooDeep, "インクルードの入れ子が深すぎる '%s'", "includes nested too deeply at '%s'")   \
  X(IncludeCycle, "インクルードファイル '%s' が循環している", "'%s' includes itself (directly or through others)") \
  X(IncludeCannotOpen, "インクルードファイル '%s' を開けない", "cannot open the include file '%s'") \
  X(IncludeNameMissing, "インクルードファイル名が見つからない", "include needs a file name: include(\"name.src\");") \
  X(NotConstant, "コンパイル時に評価出来ない値 '%s'", "'%s' cannot be evaluated while compiling")  \
  X(CodeAreaFull, "コード領域が一杯になった", "the code area is full")                             \
  X(DataAreaFull, "データ領域が一杯になった", "the data area is full")                             \
  X(BadWordInHandleAssignment, "ハンドル代入式に不正な単語がある", "unexpected word after a handle assignment") \
  X(NotHandleFunctionNamed, "ハンドル式に返値がハンドルでない関数がある '%s'",                     \
    "'%s' does not return a handle, in a handle expression")                                       \
  X(NotHandleFunction, "ハンドル式に返値がハンドルでない関数がある",                               \
    "a function that does not return a handle, in a handle expression")                            \
  X(ParametersDiffer, "パラメータがプロトタイプ宣言と一致しない", "the parameters differ from the prototype") \
  X(BlocksTooDeep, "ブロックの入れ子が深すぎる", "blocks nested too deeply")                       \
  X(PlugInNameMissing, "プラグイン名が見つからない", "plug-in name expected: LoadModule(\"Name\")") \
  X(ReturnTypeDiffers, "プロトタイプ宣言と返値型が一致しない", "the result type differs from the prototype") \
  X(OutOfMemory, "メモリ不足", "out of memory")                                                    \
  X(BadWordInModuleAssignment, "モジュール代入式に不正な単語がある", "unexpected word after a module assignment") \
  X(DotOnNonModule, "モジュール変数でない変数に . 指定がある", "'.' after a variable that is not a module") \
  X(ModuleInitializer, "モジュール変数の初期値が LoadModule( プラグイン名 ) でない",               \
    "a module's initial value must be LoadModule(\"Name\")")                                       \
  X(NotModuleWord, "モジュール式にモジュール変数でない単語がある '%s'",                            \
    "'%s' is not a module variable, in a module expression")                                       \
  X(UnknownFunction, "不明な関数名", "unknown function")                                           \
  X(BadPrivate, "不正な private 宣言", "invalid declaration")                                      \
  X(BadPublic, "不正な public 宣言", "invalid public declaration")                                 \
  X(InvalidWord, "不正な単語", "invalid word")                                                     \
  X(InvalidVariable, "不正な変数", "invalid variable")                                             \
  X(BadVariableName, "不正な変数名", "invalid variable name")                                      \
  X(BadTypeName, "不正な変数型名", "invalid type name")                                            \
  X(AssignmentNotAllowed, "代入が許可されない変数への代入", "this variable cannot be assigned to") \
  X(InitialValueNotAllowed, "初期値を設定できない変数に対して初期値を設定した",                    \
    "a variable of this type cannot have an initial value")                                        \
  X(NameTooLong, "名前が長すぎるため処理できない", "name too long")                                \
  X(NoConstantOfType, "定数定義出来ない型名", "a constant cannot have this type")                  \
  X(ConstantTooComplex, "定数式が複雑すぎる", "constant expression too complex")                   \
  X(PrototypeOfDefined, "宣言済み関数のプロトタイプ宣言", "prototype of a function already defined") \
  X(InvalidExpression, "式が不正", "invalid expression")                                           \
  X(NoNumber, "式に数値が無い", "number expected in the expression")                               \
  X(ParameterNameMissing, "引数名が未定義", "parameter name missing")                              \
  X(StringCallInNumber, "数式内に文字列を返す関数呼び出しがある",                                  \
    "a function returning a string, in a number expression")                                       \
  X(NotAString, "文字列があるべきところに文字列以外がある", "string expected")                     \
  X(BadWordInStringNamed, "文字列式に不正な単語がある '%s'", "unexpected '%s' in a string expression") \
  X(BadWordInString, "文字列式に不正な単語がある", "unexpected word in a string expression")       \
  X(NotStringFunction, "文字列式に文字列を返さない関数がある",                                     \
    "a function that does not return a string, in a string expression")                            \
  X(NotStringVariable, "文字列式に文字列変数でない変数がある '%s'",                                \
    "'%s' is not a string variable, in a string expression")                                       \
  X(NotStringFunctionNamed, "文字列式に返値が文字列でない関数がある '%s'",                         \
    "'%s' does not return a string, in a string expression")                                       \
  X(UnknownMember, "未定義のメンバを指定している", "no prototype for this plug-in function")       \
  X(UnknownWordNamed, "未知の単語 '%s'", "unknown word '%s'")                                      \
  X(UnknownWord, "未知の単語", "unknown word")                                                     \
  X(UnknownStatement, "未知の命令文(%s)", "unexpected '%s': not a statement")                      \
  X(NotComputable, "計算対象に出来ない変数 '%s' が式中に存在",                                     \
    "'%s' cannot be used in a number expression (a string, handle or module)")                     \
  X(VoidCallInNumber, "返値を持たない関数呼び出しが式中に存在",                                    \
    "a function without a result, in an expression")                                              \
  X(PrototypeOnly, "関数 '%s' はプロトタイプ宣言だけで定義されていない",                           \
    "function '%s' is declared by a prototype but never defined")                                  \
  X(DefinedTwice, "関数の二重定義", "function defined twice")                                      \
  X(UnknownReturnType, "関数の返値型として未定義の型名が指定された", "unknown result type")        \
  X(VoidParameter, "関数パラメータに void 型は使用できない", "a parameter cannot be void")         \
  X(UnknownParameterType, "関数パラメータに未知の型が使用されている", "unknown parameter type")    \
  X(TooManyParameters, "関数パラメータ数が多すぎます", "too many parameters (at most 64)")         \
  X(NotAFunction, "関数名でない単語", "function name expected")                                    \
  X(NoLeftOperand, "２項演算子の前に数値が無い", "number expected before the operator")            \
  X(NestedTooDeeply, "式の入れ子が深すぎる", nullptr)

// Messages only the terminal shows, for mistakes whose counted errors say
// little: id, Japanese, English.
#define RUK_TERMINAL_COMPILER_MESSAGES(X)                                                          \
  X(DeclarationAfterStatement, "宣言は関数本体の先頭に置く必要がある ('%s')",                      \
    "declarations must come first in a function body ('%s' after a statement)")                   \
  X(StartUpMustReturnInt, "StartUp は 'function int StartUp()' と宣言する必要がある",              \
    "StartUp must be declared as 'function int StartUp()'")                                        \
  X(UnterminatedString, "文字列が閉じられていない", "unterminated string literal")                 \
  X(LiteralTooLong, "文字列リテラルが 255 バイトを超えている", "string literal longer than 255 bytes") \
  X(IncludedFrom, "%s からインクルード", "included from %s")                                       \
  X(AndMore, "(この文にさらに %s 個のエラー)", "(and %s more in this statement)")

// Messages about the project as a whole and about the compiler's own
// resources, written as they are (English) to Log.txt, the terminal or the
// standard output: id, format ("%s" stands for the one text filled in).
#define RUK_PROJECT_MESSAGES(X)                                                                    \
  X(CannotOpenSource, "ERROR: cannot open '%s'.\n")                                                \
  X(ProjectOutOfMemory, "ERROR: not enough memory.\n")                                             \
  X(LabelOutOfMemory, "ERROR: not enough memory\n")                                                \
  X(ErrorSummary, "FOUND %s ERROR(S) AT COMPILE PROCESS\n")                                        \
  X(CannotCreateFile, "ERROR: cannot create a file(%s).\n")                                         \
  X(CannotWriteFile, "ERROR: cannot write a file(%s).\n")                                           \
  X(CannotWriteListing, "warning: cannot write the listing '%s'\n")

enum class ProjectMessage {
#define RUK_PROJECT_MESSAGE_ID(id, text) id,
  RUK_PROJECT_MESSAGES(RUK_PROJECT_MESSAGE_ID)
#undef RUK_PROJECT_MESSAGE_ID
};

// The text of `id` with "%s" replaced by `text`.
std::string ProjectText(ProjectMessage id, const std::string& text = "");

enum class CompilerMessage {
#define RUK_COMPILER_MESSAGE_ID(id, japanese, english) id,
  RUK_COMPILER_MESSAGES(RUK_COMPILER_MESSAGE_ID) RUK_TERMINAL_COMPILER_MESSAGES(RUK_COMPILER_MESSAGE_ID)
#undef RUK_COMPILER_MESSAGE_ID
};

// The text of `id` as the compiler reports it to the listing and Log.txt:
// "ERROR: ", the Japanese text with "%s" replaced by `text`, a newline.
std::string ReportedText(CompilerMessage id, const char* text = nullptr);

// True when terminal messages are Japanese (the locale's messages are).
bool TerminalInJapanese();

// The text of `id` for the terminal, with "%s" replaced by `text`.
std::string TerminalText(CompilerMessage id, const std::string& text = "");

// A reported message (its Japanese text, "%s" filled in; without "ERROR: "
// and the newline) in the terminal's language. Texts that are in no row
// stay as they are.
std::string TranslateForTerminal(const std::string& reported);
// The row a reported message comes from, and the text that filled its
// "%s"; false when it is in no row.
bool FindReportedMessage(const std::string& reported, CompilerMessage* id, std::string* text);

}  // namespace ruk
