// One table from the toolkit's key symbols to the desktop virtual-key codes.
#include "key_codes.h"

#include <gdk/gdkkeysyms.h>

#include <iterator>

namespace ruk::window {
namespace {

// One pairing of a key symbol with its virtual-key code; several symbols may share a code, so the
// mapping cannot be reversed.
struct KeyCode {
  uint32_t keyval;
  uint32_t virtualKey;
};

// Holds just the keys that the range checks in VirtualKeyOf do not compute. Left and right Shift,
// Control and Alt collapse to one code each, Meta counts as Alt, and the keypad's arrows and
// paging keys give the same codes as the main ones. Punctuation is listed by its unshifted symbol,
// so a shifted one such as a colon finds no entry.
constexpr KeyCode kNamedKeys[] = {
    {GDK_KEY_BackSpace, 0x08},   {GDK_KEY_Tab, 0x09},         {GDK_KEY_ISO_Left_Tab, 0x09},
    {GDK_KEY_Clear, 0x0C},       {GDK_KEY_Return, 0x0D},      {GDK_KEY_KP_Enter, 0x0D},
    {GDK_KEY_Shift_L, 0x10},     {GDK_KEY_Shift_R, 0x10},     {GDK_KEY_Control_L, 0x11},
    {GDK_KEY_Control_R, 0x11},   {GDK_KEY_Alt_L, 0x12},       {GDK_KEY_Alt_R, 0x12},
    {GDK_KEY_Meta_L, 0x12},      {GDK_KEY_Meta_R, 0x12},      {GDK_KEY_Pause, 0x13},
    {GDK_KEY_Caps_Lock, 0x14},   {GDK_KEY_Escape, 0x1B},      {GDK_KEY_space, 0x20},
    {GDK_KEY_Page_Up, 0x21},     {GDK_KEY_Page_Down, 0x22},   {GDK_KEY_End, 0x23},
    {GDK_KEY_Home, 0x24},        {GDK_KEY_Left, 0x25},        {GDK_KEY_Up, 0x26},
    {GDK_KEY_Right, 0x27},       {GDK_KEY_Down, 0x28},        {GDK_KEY_Print, 0x2C},
    {GDK_KEY_Insert, 0x2D},      {GDK_KEY_Delete, 0x2E},      {GDK_KEY_Help, 0x2F},
    {GDK_KEY_Super_L, 0x5B},     {GDK_KEY_Super_R, 0x5C},     {GDK_KEY_Menu, 0x5D},
    {GDK_KEY_KP_Multiply, 0x6A}, {GDK_KEY_KP_Add, 0x6B},      {GDK_KEY_KP_Separator, 0x6C},
    {GDK_KEY_KP_Subtract, 0x6D}, {GDK_KEY_KP_Decimal, 0x6E},  {GDK_KEY_KP_Divide, 0x6F},
    {GDK_KEY_KP_Left, 0x25},     {GDK_KEY_KP_Up, 0x26},       {GDK_KEY_KP_Right, 0x27},
    {GDK_KEY_KP_Down, 0x28},     {GDK_KEY_KP_Home, 0x24},     {GDK_KEY_KP_End, 0x23},
    {GDK_KEY_KP_Page_Up, 0x21},  {GDK_KEY_KP_Page_Down, 0x22}, {GDK_KEY_KP_Insert, 0x2D},
    {GDK_KEY_KP_Delete, 0x2E},   {GDK_KEY_Num_Lock, 0x90},    {GDK_KEY_Scroll_Lock, 0x91},
    {GDK_KEY_semicolon, 0xBA},   {GDK_KEY_equal, 0xBB},       {GDK_KEY_comma, 0xBC},
    {GDK_KEY_minus, 0xBD},       {GDK_KEY_period, 0xBE},      {GDK_KEY_slash, 0xBF},
    {GDK_KEY_grave, 0xC0},       {GDK_KEY_bracketleft, 0xDB}, {GDK_KEY_backslash, 0xDC},
    {GDK_KEY_bracketright, 0xDD}, {GDK_KEY_apostrophe, 0xDE},
};

}  // namespace

uint32_t VirtualKeyOf(uint32_t keyval) {
  // Both cases of a letter give the upper-case code: GDK_KEY_c is 0x63, less 0x61 plus 0x41 makes
  // 0x43.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return keyval - GDK_KEY_a + 'A';
  // Capitals can still arrive, because VirtualKeyOfEvent passes the raw symbol on when the keymap
  // cannot translate the key.
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return keyval - GDK_KEY_A + 'A';
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return keyval - GDK_KEY_0 + '0';
  // Keypad digits stay distinct from the top row: keypad 5 gives 0x65, the plain 5 gives 0x35.
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return keyval - GDK_KEY_KP_0 + 0x60;
  // F1 to F24 are consecutive symbols, so F5 gives 0x70 + 4 = 0x74.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return keyval - GDK_KEY_F1 + 0x70;
  for (const KeyCode& key : kNamedKeys)
    if (key.keyval == keyval) return key.virtualKey;
  // OnKey takes 0 as unhandled: it raises no event and lets the toolkit go on with the key.
  return 0;
}

}  // namespace ruk::window
