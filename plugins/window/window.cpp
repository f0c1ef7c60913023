// The Window plug-in: top-level windows with edit boxes and push buttons,
// drawing into back buffers, and user input as events of the machine.
//
// GTK 3 on X11. Every window keeps an off-screen image of its client size;
// drawing goes to the image, and the window repaints from it at the
// display's next frame, so the window and its back buffer always show the
// same thing and many drawing calls cost one repaint. Back screens are
// images only. Every toolkit call runs on the machine thread; the toolkit's
// main context is one of the machine's event sources (glib_pump.h).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "display_text.h"
#include "glib_pump.h"
#include "key_codes.h"
#include "ruk_plugin_support.h"

namespace {

using ruk::plugin::HandleOf;
using ruk::plugin::Host;

const char kWinObjectTag[] = "WinObject";
// The class programs (and System.SetForeground) find top-level windows by.
const char kWindowClass[] = "ApplicationWindowClass";

// Buffers the text passes through on its way to the toolkit.
constexpr int32_t kTitleBuffer = 128;
constexpr int32_t kTextBuffer = 260;
// Repaints are gathered for one frame of the display.
constexpr guint kFrameMs = 16;
// Larger back buffers are refused (cairo's own limit is 32767).
constexpr int kMaxImageSide = 16384;

// The five event codes, changed by ExceptCode.
enum EventIndex { kClosed, kLeftButton, kKeyDown, kKeyUp, kCommand, kEventCount };
constexpr int32_t kDefaultEventCodes[kEventCount] = {
    static_cast<int32_t>(0x80000000u), static_cast<int32_t>(0x80000001u),
    static_cast<int32_t>(0x80000002u), static_cast<int32_t>(0x80000003u),
    static_cast<int32_t>(0x80000004u)};

// Notification codes in the high half of a command's wParam.
constexpr uint32_t kButtonClicked = 0;
constexpr uint32_t kEditChanged = 0x300;

// Button state flags of a left-button message's wParam.
constexpr uint32_t kMkLeftButton = 0x01, kMkRightButton = 0x02, kMkShift = 0x04,
                   kMkControl = 0x08, kMkMiddleButton = 0x10;

enum class Kind : uint32_t { Window, Control, BackScreen };
enum class ControlType : uint32_t { Plain, Entry, TextView, Button };

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Empty() const { return right <= left || bottom <= top; }
};

// One object for the three kinds of handle. Allocated from the host's
// memory through the handle registry and constructed in place.
struct WinObject {
  const char* tag = nullptr;
  Kind kind = Kind::Window;
  uint32_t wParam = 0;  // of the last message turned into an event
  uint32_t lParam = 0;
  bool busy = false;    // a control is being created in this window
  GtkWidget* widget = nullptr;   // the window, or the control's outer widget
  GtkWidget* canvas = nullptr;   // window: the client area
  GtkWidget* input = nullptr;    // control: the entry, text view or button
  ControlType controlType = ControlType::Plain;
  uint32_t controlId = 0;
  cairo_surface_t* image = nullptr;  // window and back screen: the back buffer
  WinObject* window = nullptr;       // control: the window it sits in
  std::vector<WinObject*> controls;  // window: its controls, newest first
  // The title or text as the program set it, and what the toolkit showed
  // for it: GetTitle returns the program's bytes while the text is unchanged.
  std::string setBytes;
  std::string shownText;
  Rect damage;  // window: what to repaint at the next frame
};

ruk::plugin::HandleRegistry g_objects;
std::vector<WinObject*> g_windows;  // newest first
// Set to the defaults when the library is first loaded and by TearDown; a
// second load of the module by the same program keeps them.
int32_t g_eventCodes[kEventCount] = {kDefaultEventCodes[0], kDefaultEventCodes[1], kDefaultEventCodes[2],
                                     kDefaultEventCodes[3], kDefaultEventCodes[4]};
bool g_displayReady = false;
guint g_frameSource = 0;
PangoFontDescription* g_uiFont = nullptr;

// ---- objects ---------------------------------------------------------------

WinObject* NewObject(Kind kind) {
  void* block = g_objects.Allocate(sizeof(WinObject), kWinObjectTag);
  if (block == nullptr) return nullptr;  // (2, 0) raised
  auto* object = new (block) WinObject();
  object->tag = kWinObjectTag;
  object->kind = kind;
  return object;
}

void FreeObject(WinObject* object) {
  if (object->image != nullptr) cairo_surface_destroy(object->image);
  object->~WinObject();
  g_objects.Release(object);
}

WinObject* Find(RukWord handle) { return g_objects.Find<WinObject>(handle, kWinObjectTag); }
WinObject* FindWindow(RukWord handle) {
  WinObject* object = Find(handle);
  return object != nullptr && object->kind == Kind::Window ? object : nullptr;
}
bool Alive(const WinObject* object) { return g_objects.Contains(HandleOf(object)); }

// A blank back buffer (black, as a fresh screen-compatible bitmap); null
// for sizes the display cannot hold.
cairo_surface_t* NewImage(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  return image;
}

// ---- text ------------------------------------------------------------------

// The string's bytes as the toolkit shows them, after the host's conversion:
// into a buffer of `bufferSize` (a text that does not fit converts empty),
// or, for kNewBuffer, into a new block as long as the text.
constexpr int32_t kNewBuffer = 0;
std::string ConvertedText(RukString s, int32_t bufferSize, std::string* bytes) {
  const ruk::plugin::StringBytes text = ruk::plugin::ReadString(s);
  std::string converted;
  if (bufferSize == kNewBuffer) {
    if (!text.Empty()) {
      RukNativeChar* block = Host().MultiByteToNewWide(text.data, static_cast<int32_t>(text.length));
      if (block == nullptr) {
        ruk::plugin::RaiseNoMemory();
      } else {
        converted = block;
        Host().MemFree(block);
      }
    }
  } else {
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    const int32_t n = Host().MultiByteToWide(buffer.data(), bufferSize, text.data,
                                             static_cast<int32_t>(text.length));
    converted.assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (bytes != nullptr) *bytes = converted;
  return ruk::gtk::ToDisplayText(converted);
}

// Text drawn by Text: at most the 259 bytes the buffer holds, cut back to
// a whole character when the text is UTF-8.
std::string DrawnText(RukString s) {
  const ruk::plugin::StringBytes text = ruk::plugin::ReadString(s);
  std::string_view view = text.View();
  const size_t limit = kTextBuffer - 1;
  if (view.size() > limit) {
    const bool wasUtf8 = g_utf8_validate(view.data(), static_cast<gssize>(view.size()), nullptr);
    view = view.substr(0, limit);
    const char* end = nullptr;
    if (wasUtf8 && !g_utf8_validate(view.data(), static_cast<gssize>(view.size()), &end))
      view = view.substr(0, static_cast<size_t>(end - view.data()));
  }
  return ruk::gtk::ToDisplayText(view);
}

const PangoFontDescription* UiFont() {
  if (g_uiFont == nullptr) {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    g_uiFont = pango_font_description_from_string(name != nullptr ? name : "Sans 10");
    g_free(name);
  }
  return g_uiFont;
}

// The text a control or window shows now, in the toolkit's UTF-8.
std::string ShownText(const WinObject* object) {
  switch (object->controlType) {
    case ControlType::Entry:
      return gtk_entry_get_text(GTK_ENTRY(object->input));
    case ControlType::Button:
    {
      const gchar* label = gtk_button_get_label(GTK_BUTTON(object->input));
      return label != nullptr ? label : "";
    }
    case ControlType::TextView: {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(object->input));
      GtkTextIter start, end;
      gtk_text_buffer_get_bounds(buffer, &start, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
      std::string result(text);
      g_free(text);
      return result;
    }
    case ControlType::Plain:
      break;
  }
  return object->shownText;
}

void ShowText(WinObject* object, const std::string& bytes, const std::string& shown) {
  object->setBytes = bytes;
  object->shownText = shown;
  switch (object->controlType) {
    case ControlType::Entry:
      gtk_entry_set_text(GTK_ENTRY(object->input), shown.c_str());
      break;
    case ControlType::Button:
      gtk_button_set_label(GTK_BUTTON(object->input), shown.c_str());
      break;
    case ControlType::TextView:
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(object->input)),
                               shown.c_str(), -1);
      break;
    case ControlType::Plain:
      if (object->widget != nullptr) gtk_window_set_title(GTK_WINDOW(object->widget), shown.c_str());
      break;
  }
}

// ---- events ----------------------------------------------------------------

void RaiseWindowEvent(WinObject* window, EventIndex index, uint32_t wParam, uint32_t lParam) {
  window->wParam = wParam;
  window->lParam = lParam;
  ruk::plugin::RaiseEvent(g_eventCodes[index], static_cast<int32_t>(HandleOf(window)));
}

uint32_t ModifierFlags(guint state) {
  uint32_t flags = 0;
  if (state & GDK_BUTTON1_MASK) flags |= kMkLeftButton;
  if (state & GDK_BUTTON3_MASK) flags |= kMkRightButton;
  if (state & GDK_BUTTON2_MASK) flags |= kMkMiddleButton;
  if (state & GDK_SHIFT_MASK) flags |= kMkShift;
  if (state & GDK_CONTROL_MASK) flags |= kMkControl;
  return flags;
}

uint32_t PackPoint(int x, int y) {
  return (static_cast<uint32_t>(x) & 0xFFFF) | ((static_cast<uint32_t>(y) & 0xFFFF) << 16);
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<WinObject*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  RaiseWindowEvent(window, kLeftButton, ModifierFlags(event->state) | kMkLeftButton,
                   PackPoint(static_cast<int>(event->x), static_cast<int>(event->y)));
  return TRUE;
}

// Keys typed into a control belong to the control, as on the desktop.
bool ControlHasFocus(GtkWidget* window) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  return focus != nullptr && (GTK_IS_ENTRY(focus) || GTK_IS_TEXT_VIEW(focus) || GTK_IS_BUTTON(focus));
}

// The key as an unshifted symbol, so Shift+1 is still the "1" key.
uint32_t VirtualKeyOfEvent(const GdkEventKey* event) {
  guint keyval = event->keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  guint plain = 0;
  if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(0),
                                          event->group, &plain, nullptr, nullptr, nullptr))
    keyval = plain;
  return ruk::window::VirtualKeyOf(keyval);
}

gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* window = static_cast<WinObject*>(data);
  if (ControlHasFocus(widget)) return FALSE;
  const uint32_t key = VirtualKeyOfEvent(event);
  if (key == 0) return FALSE;
  const bool up = event->type == GDK_KEY_RELEASE;
  // Repeat count 1, the scan code, and for a release the previous-state and
  // transition bits.
  const uint32_t scan = (event->hardware_keycode >= 8 ? event->hardware_keycode - 8u : 0u) & 0xFF;
  const uint32_t lParam = 1u | (scan << 16) | (up ? 0xC0000000u : 0u);
  RaiseWindowEvent(window, up ? kKeyUp : kKeyDown, key, lParam);
  return TRUE;
}

void RaiseCommand(WinObject* control, uint32_t notification) {
  WinObject* window = control->window;
  if (window == nullptr || window->busy) return;
  RaiseWindowEvent(window, kCommand, (control->controlId & 0xFFFF) | (notification << 16),
                   HandleOf(control));
}

void OnButtonClicked(GtkButton*, gpointer data) { RaiseCommand(static_cast<WinObject*>(data), kButtonClicked); }
void OnEditChanged(gpointer, gpointer data) { RaiseCommand(static_cast<WinObject*>(data), kEditChanged); }

// The close box: the event first, then the window goes, so the program's
// handler sees a handle that is no longer valid, as on the desktop.
gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  RaiseWindowEvent(static_cast<WinObject*>(data), kClosed, 0, 0);
  gtk_widget_destroy(widget);
  return TRUE;
}

// The window is gone (closed, deleted, its owner gone, or the plug-in torn
// down): its controls and back buffer go with it.
void OnWindowDestroyed(GtkWidget*, gpointer data) {
  auto* window = static_cast<WinObject*>(data);
  if (!Alive(window)) return;
  for (WinObject* control : window->controls) FreeObject(control);
  window->controls.clear();
  std::erase(g_windows, window);
  FreeObject(window);
}

// ---- back buffer and repaint -----------------------------------------------

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* window = static_cast<WinObject*>(data);
  if (window->image != nullptr) {
    cairo_set_source_surface(cr, window->image, 0, 0);
    cairo_paint(cr);
  } else {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  return FALSE;  // the controls draw on top
}

// A new client size replaces the back buffer with a blank one.
void OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* window = static_cast<WinObject*>(data);
  if (window->image != nullptr && cairo_image_surface_get_width(window->image) == allocation->width &&
      cairo_image_surface_get_height(window->image) == allocation->height)
    return;
  if (window->image != nullptr) cairo_surface_destroy(window->image);
  window->image = NewImage(allocation->width, allocation->height);
}

gboolean RepaintDamage(gpointer) {
  g_frameSource = 0;
  for (WinObject* window : g_windows) {
    if (window->damage.Empty()) continue;
    const Rect& d = window->damage;
    gtk_widget_queue_draw_area(window->canvas, d.left, d.top, d.right - d.left, d.bottom - d.top);
    window->damage = Rect{};
  }
  return G_SOURCE_REMOVE;
}

// Records what changed on a window; the repaint waits for the next frame.
void AddDamage(WinObject* target, Rect r) {
  if (target->kind != Kind::Window || target->canvas == nullptr || r.Empty()) return;
  Rect& d = target->damage;
  if (d.Empty()) {
    d = r;
  } else {
    d.left = std::min(d.left, r.left);
    d.top = std::min(d.top, r.top);
    d.right = std::max(d.right, r.right);
    d.bottom = std::max(d.bottom, r.bottom);
  }
  if (g_frameSource == 0) {
    g_frameSource = g_timeout_add(kFrameMs, RepaintDamage, nullptr);
    ruk::gtk::RequestPump();
  }
}

// A cairo context on the target's back buffer, or null when it has none.
cairo_t* BeginDrawing(WinObject* target) {
  if (target == nullptr || target->image == nullptr) return nullptr;
  cairo_t* cr = cairo_create(target->image);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}

void EndDrawing(WinObject* target, cairo_t* cr, Rect changed) {
  cairo_destroy(cr);
  cairo_surface_mark_dirty(target->image);
  const int width = cairo_image_surface_get_width(target->image);
  const int height = cairo_image_surface_get_height(target->image);
  changed.left = std::max(changed.left, 0);
  changed.top = std::max(changed.top, 0);
  changed.right = std::min(changed.right, width);
  changed.bottom = std::min(changed.bottom, height);
  AddDamage(target, changed);
}

void SetColour(cairo_t* cr, uint32_t colour) {
  cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                       ((colour >> 16) & 0xFF) / 255.0);
}

// Copies `width` × `height` RGB24 pixels from `source` at (sx, sy) to the
// target at (dx, dy).
void CopyPixels(WinObject* target, int dx, int dy, cairo_surface_t* source, int sx, int sy, int width,
                int height) {
  if (width <= 0 || height <= 0) return;
  cairo_t* cr = BeginDrawing(target);
  if (cr == nullptr) return;
  cairo_surface_t* from = source;
  if (source == target->image) {
    // Overlapping copies within one image go through a copy of it.
    from = cairo_surface_create_similar_image(source, CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(source),
                                              cairo_image_surface_get_height(source));
    cairo_t* copy = cairo_create(from);
    cairo_set_source_surface(copy, source, 0, 0);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_paint(copy);
    cairo_destroy(copy);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, from, dx - sx, dy - sy);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
  cairo_rectangle(cr, dx, dy, width, height);
  cairo_fill(cr);
  if (from != source) cairo_surface_destroy(from);
  EndDrawing(target, cr, Rect{dx, dy, dx + width, dy + height});
}

// ---- creating windows and controls ----------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void SetWindowClass(GtkWindow* window) { gtk_window_set_wmclass(window, kWindowClass, kWindowClass); }
G_GNUC_END_IGNORE_DEPRECATIONS

RukWord CreateWindow(WinObject* owner, RukString title, int x, int y, int width, int height) {
  WinObject* window = NewObject(Kind::Window);
  if (window == nullptr) return 0;
  std::string bytes;
  const std::string shown = ConvertedText(title, kTitleBuffer, &bytes);

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  SetWindowClass(GTK_WINDOW(top));
  gtk_window_set_default_size(GTK_WINDOW(top), std::max(width, 1), std::max(height, 1));
  gtk_window_move(GTK_WINDOW(top), x, y);
  if (owner != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(top), GTK_WINDOW(owner->widget));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(top), TRUE);
  }
  // The client area: a fixed layout with a window of its own, so it takes
  // clicks, paints the back buffer and holds the controls at x, y.
  GtkWidget* canvas = gtk_fixed_new();
  gtk_widget_set_has_window(canvas, TRUE);
  gtk_widget_add_events(canvas, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(top), canvas);
  gtk_widget_show(canvas);
  // The client area holds the focus until the program or the user puts it
  // into a control, so keys reach the program as key events.
  gtk_widget_set_can_focus(canvas, TRUE);
  gtk_widget_grab_focus(canvas);

  window->widget = top;
  window->canvas = canvas;
  window->image = NewImage(width, height);
  ShowText(window, bytes, shown);
  g_signal_connect(canvas, "draw", G_CALLBACK(OnDraw), window);
  g_signal_connect(canvas, "size-allocate", G_CALLBACK(OnSizeAllocate), window);
  g_signal_connect(canvas, "button-press-event", G_CALLBACK(OnButtonPress), window);
  g_signal_connect(top, "key-press-event", G_CALLBACK(OnKey), window);
  g_signal_connect(top, "key-release-event", G_CALLBACK(OnKey), window);
  g_signal_connect(top, "delete-event", G_CALLBACK(OnDeleteEvent), window);
  g_signal_connect(top, "destroy", G_CALLBACK(OnWindowDestroyed), window);
  g_windows.insert(g_windows.begin(), window);
  ruk::gtk::RequestPump();
  return HandleOf(window);
}

GtkWidget* NewEditWidget(WinObject* control, bool multiline, bool hscroll, bool vscroll) {
  if (!multiline) {
    control->controlType = ControlType::Entry;
    control->input = gtk_entry_new();
    // The width given by the program is the width, not a minimum beside
    // the entry's own idea of a useful width.
    gtk_entry_set_width_chars(GTK_ENTRY(control->input), 1);
    return control->input;
  }
  control->controlType = ControlType::TextView;
  control->input = gtk_text_view_new();
  // Without horizontal scrolling a multi-line edit wraps its lines.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(control->input), hscroll ? GTK_WRAP_NONE : GTK_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller),
                                 hscroll ? GTK_POLICY_AUTOMATIC : GTK_POLICY_EXTERNAL,
                                 vscroll ? GTK_POLICY_AUTOMATIC : GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroller), control->input);
  gtk_widget_show(control->input);
  return scroller;
}

// Puts a control built by `make` into the window; its command events are
// held back while it is made and its first text set.
template <class MakeWidget>
RukWord AddControl(WinObject* window, RukString text, int32_t bufferSize, int x, int y, int width, int height,
                   uint32_t id, MakeWidget make) {
  WinObject* control = NewObject(Kind::Control);
  if (control == nullptr) return 0;
  std::string bytes;
  const std::string shown = ConvertedText(text, bufferSize, &bytes);
  window->busy = true;
  control->window = window;
  control->controlId = id;
  control->widget = make(control);
  gtk_widget_set_size_request(control->widget, std::max(width, 1), std::max(height, 1));
  gtk_fixed_put(GTK_FIXED(window->canvas), control->widget, x, y);
  ShowText(control, bytes, shown);
  if (control->controlType == ControlType::Button)
    g_signal_connect(control->input, "clicked", G_CALLBACK(OnButtonClicked), control);
  else if (control->controlType == ControlType::Entry)
    g_signal_connect(control->input, "changed", G_CALLBACK(OnEditChanged), control);
  else
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(control->input)), "changed",
                     G_CALLBACK(OnEditChanged), control);
  gtk_widget_show(control->widget);
  window->busy = false;
  window->controls.insert(window->controls.begin(), control);
  ruk::gtk::RequestPump();
  return HandleOf(control);
}

void DestroyControl(WinObject* control) {
  WinObject* window = control->window;
  if (window != nullptr) std::erase(window->controls, control);
  if (control->widget != nullptr) gtk_widget_destroy(control->widget);
  FreeObject(control);
}

// Destroys every window (their clean-up frees their controls) and every
// back screen, and forgets the repaint that was due.
void DestroyEverything() {
  while (!g_windows.empty()) gtk_widget_destroy(g_windows.front()->widget);
  std::vector<WinObject*> rest;
  g_objects.ForEach([&](void* object) { rest.push_back(static_cast<WinObject*>(object)); });
  for (WinObject* object : rest) FreeObject(object);
  if (g_frameSource != 0) g_source_remove(g_frameSource);
  g_frameSource = 0;
}

bool StartToolkit() {
  // The toolkit talks to X11 only, and needs no accessibility bus.
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "Window: cannot open the X display %s; the Window plug-in is not available\n",
                 display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)");
    return false;
  }
  if (!ruk::gtk::PlugMainContext()) {
    std::fprintf(stderr, "Window: cannot watch the display connection\n");
    return false;
  }
  return true;
}

}  // namespace

// SetUp: the toolkit and the display come up here; without a display the
// load fails (SetUp returns 0) after one line on stderr saying why.
RUK_EXPORT const RukHostServices* SetUp(const RukHostServices* host) {
  if (!g_displayReady) g_displayReady = StartToolkit();
  if (!g_displayReady) return nullptr;
  return ruk::plugin::StoreHost(host);
}

// TearDown: every window and back screen goes, nothing stays pending, the
// codes return to their defaults. The library stays loaded: the toolkit
// cannot be unloaded, and a later SetUp starts from here.
RUK_EXPORT void TearDown(void) {
  if (g_displayReady) {
    DestroyEverything();
    gdk_display_flush(gdk_display_get_default());
    ruk::gtk::UnplugMainContext();
  }
  g_displayReady = false;
  std::copy(std::begin(kDefaultEventCodes), std::end(kDefaultEventCodes), g_eventCodes);
}

RUK_EXPORT RukWord Create(RukWord* args) {
  return CreateWindow(nullptr, args[0], ruk::plugin::ArgInt(args, 1), ruk::plugin::ArgInt(args, 2),
                      ruk::plugin::ArgInt(args, 3), ruk::plugin::ArgInt(args, 4));
}

RUK_EXPORT RukWord CreateChild(RukWord* args) {
  if (args[0] == 0) {
    ruk::plugin::RaiseMissingArgument();
    return 0;
  }
  WinObject* owner = FindWindow(args[0]);
  if (owner == nullptr) return 0;
  return CreateWindow(owner, args[1], ruk::plugin::ArgInt(args, 2), ruk::plugin::ArgInt(args, 3),
                      ruk::plugin::ArgInt(args, 4), ruk::plugin::ArgInt(args, 5));
}

// CreateTextBox (window, text, x, y, width, height, id, multiline, hscroll, vscroll)
RUK_EXPORT RukWord CreateTextBox(RukWord* args) {
  WinObject* window = FindWindow(args[0]);
  if (window == nullptr) return 0;
  const bool multiline = args[7] != 0, hscroll = args[8] != 0, vscroll = args[9] != 0;
  return AddControl(window, args[1], kNewBuffer, ruk::plugin::ArgInt(args, 2), ruk::plugin::ArgInt(args, 3),
                    ruk::plugin::ArgInt(args, 4), ruk::plugin::ArgInt(args, 5), args[6],
                    [&](WinObject* control) { return NewEditWidget(control, multiline, hscroll, vscroll); });
}

// CreateButton (window, caption, x, y, width, height, id)
RUK_EXPORT RukWord CreateButton(RukWord* args) {
  WinObject* window = FindWindow(args[0]);
  if (window == nullptr) return 0;
  return AddControl(window, args[1], kTitleBuffer, ruk::plugin::ArgInt(args, 2), ruk::plugin::ArgInt(args, 3),
                    ruk::plugin::ArgInt(args, 4), ruk::plugin::ArgInt(args, 5), args[6],
                    [](WinObject* control) {
                      control->controlType = ControlType::Button;
                      control->input = gtk_button_new_with_label("");
                      return control->input;
                    });
}

RUK_EXPORT RukWord CreateBackScreen(RukWord* args) {
  WinObject* screen = NewObject(Kind::BackScreen);
  if (screen == nullptr) return 0;
  screen->image = NewImage(ruk::plugin::ArgInt(args, 0), ruk::plugin::ArgInt(args, 1));
  if (screen->image == nullptr) ruk::plugin::RaiseNoMemory();  // the object is still returned
  return HandleOf(screen);
}

RUK_EXPORT RukWord Delete(RukWord* args) {
  WinObject* object = Find(args[0]);
  if (object == nullptr) return 0;
  switch (object->kind) {
    case Kind::Window:
      gtk_widget_destroy(object->widget);  // its clean-up frees the object
      break;
    case Kind::Control:
      DestroyControl(object);
      break;
    case Kind::BackScreen:
      FreeObject(object);
      break;
  }
  ruk::gtk::RequestPump();
  return 0;
}

namespace {

template <class Action>
RukWord WithWidget(RukWord handle, Action action) {
  WinObject* object = Find(handle);
  if (object == nullptr || object->widget == nullptr) return 0;
  action(object);
  ruk::gtk::RequestPump();
  return 0;
}

bool IsWindow(const WinObject* object) { return object->kind == Kind::Window; }

}  // namespace

RUK_EXPORT RukWord Show(RukWord* args) {
  return WithWidget(args[0], [](WinObject* o) {
    gtk_widget_show(o->widget);
    if (IsWindow(o)) gtk_window_present(GTK_WINDOW(o->widget));
  });
}

RUK_EXPORT RukWord Hide(RukWord* args) {
  return WithWidget(args[0], [](WinObject* o) { gtk_widget_hide(o->widget); });
}

RUK_EXPORT RukWord Move(RukWord* args) {
  const int x = ruk::plugin::ArgInt(args, 1), y = ruk::plugin::ArgInt(args, 2);
  return WithWidget(args[0], [&](WinObject* o) {
    if (IsWindow(o))
      gtk_window_move(GTK_WINDOW(o->widget), x, y);
    else
      gtk_fixed_move(GTK_FIXED(o->window->canvas), o->widget, x, y);
  });
}

RUK_EXPORT RukWord Resize(RukWord* args) {
  const int width = std::max(ruk::plugin::ArgInt(args, 1), 1);
  const int height = std::max(ruk::plugin::ArgInt(args, 2), 1);
  return WithWidget(args[0], [&](WinObject* o) {
    if (IsWindow(o))
      gtk_window_resize(GTK_WINDOW(o->widget), width, height);
    else
      gtk_widget_set_size_request(o->widget, width, height);
  });
}

RUK_EXPORT RukWord Maximize(RukWord* args) {
  return WithWidget(args[0], [](WinObject* o) {
    if (IsWindow(o)) gtk_window_maximize(GTK_WINDOW(o->widget));
    gtk_widget_show(o->widget);
  });
}

RUK_EXPORT RukWord Normal(RukWord* args) {
  return WithWidget(args[0], [](WinObject* o) {
    if (IsWindow(o)) gtk_window_unmaximize(GTK_WINDOW(o->widget));
    gtk_widget_show(o->widget);
  });
}

RUK_EXPORT RukWord Focus(RukWord* args) {
  return WithWidget(args[0], [](WinObject* o) {
    if (IsWindow(o))
      gtk_window_present(GTK_WINDOW(o->widget));
    else
      gtk_widget_grab_focus(o->input);
  });
}

RUK_EXPORT RukWord SetTitle(RukWord* args) {
  WinObject* object = Find(args[0]);
  if (object == nullptr || object->widget == nullptr) return 0;
  std::string bytes;
  const std::string shown = ConvertedText(args[1], kNewBuffer, &bytes);
  ShowText(object, bytes, shown);
  ruk::gtk::RequestPump();
  return 0;
}

// GetTitle: the text as the program set it while it is unchanged, otherwise
// what the user typed (UTF-8).
RUK_EXPORT RukWord GetTitle(RukWord* args) {
  const RukString result = ruk::plugin::NewString();
  if (result == 0) return 0;
  WinObject* object = Find(args[0]);
  if (object == nullptr || object->widget == nullptr) return result;
  const std::string shown = ShownText(object);
  const std::string& text = shown == object->shownText ? object->setBytes : shown;
  if (!text.empty() && !ruk::plugin::SetStringBytes(result, text.data(), static_cast<uint32_t>(text.size()))) {
    ruk::plugin::DeleteString(result);
    return 0;
  }
  return result;
}

namespace {

GdkRectangle ScreenGeometry() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

}  // namespace

RUK_EXPORT RukWord GetScreenWidth(RukWord*) { return static_cast<RukWord>(ScreenGeometry().width); }
RUK_EXPORT RukWord GetScreenHeight(RukWord*) { return static_cast<RukWord>(ScreenGeometry().height); }

RUK_EXPORT RukWord ExceptCode(RukWord* args) {
  if (args[0] < kEventCount) g_eventCodes[args[0]] = static_cast<int32_t>(args[1]);
  return 0;
}

RUK_EXPORT RukWord GetWParam(RukWord* args) {
  WinObject* object = Find(args[0]);
  return object != nullptr ? object->wParam : 0;
}

RUK_EXPORT RukWord GetLParam(RukWord* args) {
  WinObject* object = Find(args[0]);
  return object != nullptr ? object->lParam : 0;
}

RUK_EXPORT RukWord ConvIntToHandle(RukWord* args) { return args[0]; }

// Line (target, x1, y1, x2, y2, colour, pen width): a solid line; the end
// point is left out, as the desktop's one-pixel lines do.
RUK_EXPORT RukWord Line(RukWord* args) {
  WinObject* target = Find(args[0]);
  cairo_t* cr = BeginDrawing(target);
  if (cr == nullptr) return 0;
  const int x1 = ruk::plugin::ArgInt(args, 1), y1 = ruk::plugin::ArgInt(args, 2);
  const int x2 = ruk::plugin::ArgInt(args, 3), y2 = ruk::plugin::ArgInt(args, 4);
  const int pen = std::max(ruk::plugin::ArgInt(args, 6), 1);
  SetColour(cr, args[5]);
  cairo_set_line_width(cr, pen);
  cairo_set_line_cap(cr, pen > 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr, x1 + 0.5, y1 + 0.5);
  cairo_line_to(cr, x2 + 0.5, y2 + 0.5);
  cairo_stroke(cr);
  EndDrawing(target, cr,
             Rect{std::min(x1, x2) - pen, std::min(y1, y2) - pen, std::max(x1, x2) + pen + 1,
                  std::max(y1, y2) + pen + 1});
  return 0;
}

// Fill (target, left, top, right, bottom, colour): right and bottom are left out.
RUK_EXPORT RukWord Fill(RukWord* args) {
  WinObject* target = Find(args[0]);
  const Rect r{ruk::plugin::ArgInt(args, 1), ruk::plugin::ArgInt(args, 2), ruk::plugin::ArgInt(args, 3),
               ruk::plugin::ArgInt(args, 4)};
  if (r.Empty()) return 0;
  cairo_t* cr = BeginDrawing(target);
  if (cr == nullptr) return 0;
  SetColour(cr, args[5]);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr);
  EndDrawing(target, cr, r);
  return 0;
}

// Text (target, x, y, string, colour): left/top aligned at (x, y) on a
// transparent background, line breaks kept, in the desktop's UI font.
RUK_EXPORT RukWord Text(RukWord* args) {
  WinObject* target = Find(args[0]);
  cairo_t* cr = BeginDrawing(target);
  if (cr == nullptr) return 0;
  const int x = ruk::plugin::ArgInt(args, 1), y = ruk::plugin::ArgInt(args, 2);
  const std::string text = DrawnText(args[3]);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_rectangle(cr, x, y, 32767.0 - x, 32767.0 - y);
  cairo_clip(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, UiFont());
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  SetColour(cr, args[4]);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  EndDrawing(target, cr, Rect{x, y, x + width + 1, y + height + 1});
  return 0;
}

// Copy (target, dx, dy, source, sx, sy, width, height)
RUK_EXPORT RukWord Copy(RukWord* args) {
  WinObject* target = Find(args[0]);
  WinObject* source = Find(args[3]);
  if (target == nullptr || source == nullptr || source->image == nullptr) return 0;
  CopyPixels(target, ruk::plugin::ArgInt(args, 1), ruk::plugin::ArgInt(args, 2), source->image,
             ruk::plugin::ArgInt(args, 4), ruk::plugin::ArgInt(args, 5), ruk::plugin::ArgInt(args, 6),
             ruk::plugin::ArgInt(args, 7));
  return 0;
}

// LoadBmp (target, file name, x, y) → 1 when the bitmap file was drawn.
RUK_EXPORT RukWord LoadBmp(RukWord* args) {
  WinObject* target = Find(args[0]);
  if (target == nullptr || args[1] == 0 || target->image == nullptr) return 0;
  ruk::window::BmpImage bmp;
  if (!ruk::window::DecodeBmpFile(std::string(ruk::plugin::ReadString(args[1]).View()), &bmp)) return 0;
  cairo_surface_t* image = NewImage(bmp.width, bmp.height);
  if (image == nullptr) return 0;
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < bmp.height; ++y)
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride, &bmp.pixels[static_cast<size_t>(y) * bmp.width],
                static_cast<size_t>(bmp.width) * 4);
  cairo_surface_mark_dirty(image);
  CopyPixels(target, ruk::plugin::ArgInt(args, 2), ruk::plugin::ArgInt(args, 3), image, 0, 0, bmp.width,
             bmp.height);
  cairo_surface_destroy(image);
  return 1;
}
