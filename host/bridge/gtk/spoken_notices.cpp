#include "host/bridge/gtk/spoken_notices.hpp"

namespace talvorin::bridge::gtk {
namespace {

// Notices kept after they are hidden: enough for a burst of lines to be read
// one by one, few enough that the window's tree stays small.
constexpr std::size_t kKeptNotices = 4;

}  // namespace

SpokenNotices::~SpokenNotices() {
  if (overlay_)
    g_object_remove_weak_pointer(G_OBJECT(overlay_), reinterpret_cast<gpointer*>(&overlay_));
}

void SpokenNotices::attach(GtkOverlay* overlay) {
  overlay_ = overlay;
  g_object_add_weak_pointer(G_OBJECT(overlay_), reinterpret_cast<gpointer*>(&overlay_));
}

void SpokenNotices::announce(const std::string& line) {
  if (!overlay_) return;
  if (!notices_.empty()) gtk_widget_hide(notices_.back());
  while (notices_.size() >= kKeptNotices) {
    gtk_widget_destroy(notices_.front());
    notices_.pop_front();
  }

  GtkWidget* notice = gtk_label_new(line.c_str());
  atk_object_set_role(gtk_widget_get_accessible(notice), ATK_ROLE_NOTIFICATION);
  gtk_widget_set_opacity(notice, 0);
  gtk_widget_set_halign(notice, GTK_ALIGN_START);
  gtk_widget_set_valign(notice, GTK_ALIGN_START);
  gtk_overlay_add_overlay(overlay_, notice);
  gtk_overlay_set_overlay_pass_through(overlay_, notice, TRUE);
  // Mapping it makes it showing, which is what the screen reader says.
  gtk_widget_show(notice);
  notices_.push_back(notice);
}

}  // namespace talvorin::bridge::gtk
