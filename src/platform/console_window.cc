// GTK 3 console window, or its headless stand-in on the standard output.
#include "platform/console_window.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/dispatcher.h"

namespace platform {

ConsoleWindow& ConsoleWindow::instance() {
  static ConsoleWindow* w = new ConsoleWindow();  // lives until exit, like the window
  return *w;
}

bool ConsoleWindow::ensureWindow() {
  if (tried_) return display_;
  tried_ = true;
  // gtk_init_check fails cleanly without a display, where gtk_init would
  // end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: no display; console output stays on the standard output\n",
                 app_.c_str());
    std::fflush(stderr);
    return false;
  }
  display_ = true;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), app_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 600, 300);
  // The console lives as long as the process: closing it would silently
  // swallow the rest of the script's output, so the close button is refused.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
  // Window events now arrive on the X connection; flush() must poll for them.
  Dispatcher::instance().setGuiActive(true);
  return true;
}

bool ConsoleWindow::createConsole() {
  if (!ensureWindow()) return false;
  if (view_) return true;
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  view_ = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view_), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view_), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view_), TRUE);
  buffer_ = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer_, &end);
  // A right-gravity mark stays at the end as text is appended, so scrolling
  // to it always shows the newest line.
  end_ = gtk_text_buffer_create_mark(buffer_, "end", &end, FALSE);
  gtk_container_add(GTK_CONTAINER(scroller), view_);
  gtk_container_add(GTK_CONTAINER(window_), scroller);
  // The text view measures new lines in the background, so the range grows
  // after a write has returned; following the range's growth keeps the
  // newest line in sight once the layout has caught up.
  adjustment_ = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  g_signal_connect(adjustment_, "changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                     gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) -
                                                     gtk_adjustment_get_page_size(a));
                   }),
                   nullptr);
  return true;
}

bool ConsoleWindow::showsEnd() const {
  if (!adjustment_) return false;
  return gtk_adjustment_get_value(adjustment_) + gtk_adjustment_get_page_size(adjustment_) >=
         gtk_adjustment_get_upper(adjustment_) - 0.5;
}

void ConsoleWindow::setSize(int width, int height) {
  if (!display_ || width <= 0 || height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void ConsoleWindow::setTitle(const char* title) {
  if (!display_ || !title) return;
  // A title that is not valid UTF-8 would be refused by GTK with a warning.
  gchar* valid = g_utf8_make_valid(title, -1);
  gtk_window_set_title(GTK_WINDOW(window_), valid);
  g_free(valid);
}

void ConsoleWindow::show() {
  if (!display_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void ConsoleWindow::write(const char* text) {
  if (!text) return;
  if (!display_ || !buffer_) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    return;
  }
  gchar* valid = g_utf8_make_valid(text, -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer_, &end);
  gtk_text_buffer_insert(buffer_, &end, valid, -1);
  g_free(valid);
  gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(view_), end_);
}

std::string ConsoleWindow::text() const {
  if (!buffer_) return "";
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer_, &start, &end);
  gchar* t = gtk_text_buffer_get_text(buffer_, &start, &end, FALSE);
  std::string out(t ? t : "");
  g_free(t);
  return out;
}

}  // namespace platform
