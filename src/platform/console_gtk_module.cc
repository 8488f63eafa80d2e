// The GTK 3 side of the console window, built as a module that the console
// loads on first use.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "platform/console_module.h"

namespace {

GtkWidget* window = nullptr;
GtkWidget* view = nullptr;
GtkTextBuffer* buffer = nullptr;
GtkTextMark* endMark = nullptr;
GtkAdjustment* adjustment = nullptr;

bool open(const char* app) {
  // gtk_init_check fails cleanly without a display, where gtk_init would
  // end the process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), app);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
  // The console lives as long as the process: closing it would silently
  // swallow the rest of the script's output, so the close button is refused.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  return true;
}

bool createConsole() {
  if (!window) return false;
  if (view) return true;
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  // A right-gravity mark stays at the end as text is appended, so scrolling
  // to it always shows the newest line.
  endMark = gtk_text_buffer_create_mark(buffer, "end", &end, FALSE);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  // The text view measures new lines in the background, so the range grows
  // after a write has returned; following the range's growth keeps the
  // newest line in sight once the layout has caught up.
  adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  g_signal_connect(adjustment, "changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                     gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) -
                                                     gtk_adjustment_get_page_size(a));
                   }),
                   nullptr);
  return true;
}

void setSize(int width, int height) {
  if (!window) return;
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_resize(GTK_WINDOW(window), width, height);
}

void setTitle(const char* title) {
  if (!window) return;
  // A title that is not valid UTF-8 would be refused by GTK with a warning.
  gchar* valid = g_utf8_make_valid(title, -1);
  gtk_window_set_title(GTK_WINDOW(window), valid);
  g_free(valid);
}

void show() {
  if (!window) return;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void write(const char* text) {
  if (!buffer) return;
  gchar* valid = g_utf8_make_valid(text, -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, valid, -1);
  g_free(valid);
  gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(view), endMark);
}

char* text() {
  if (!buffer) return nullptr;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* t = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  char* out = strdup(t ? t : "");
  g_free(t);
  return out;
}

bool showsEnd() {
  if (!adjustment) return false;
  return gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
         gtk_adjustment_get_upper(adjustment) - 0.5;
}

const platform::ConsoleModuleOps kOps = {
    platform::kConsoleModuleVersion, open, createConsole, setSize, setTitle, show, write, text,
    showsEnd};

}  // namespace

extern "C" __attribute__((visibility("default"))) const platform::ConsoleModuleOps*
vrk_console_module_ops() {
  return &kOps;
}
