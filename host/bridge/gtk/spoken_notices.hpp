#pragma once
// The window's spoken notices: each line the page announces becomes a label
// of the accessible role "notification" that appears over the page, unseen
// and letting the pointer through. Screen readers say a notification as it
// comes to show (Orca does), while WebKitGTK passes nothing of the page's own
// live region on, and Orca 43 does not take the "announcement" signal.

#include <gtk/gtk.h>

#include <deque>
#include <string>

#include "host/bridge/desktop_seams.hpp"

namespace talvorin::bridge::gtk {

class SpokenNotices final : public ScreenReader {
 public:
  SpokenNotices() = default;
  ~SpokenNotices() override;
  SpokenNotices(const SpokenNotices&) = delete;
  SpokenNotices& operator=(const SpokenNotices&) = delete;

  // The notices appear in this overlay, over its main child.
  void attach(GtkOverlay* overlay);

  // Shows the line as a new notice and hides the one before.
  void announce(const std::string& line) override;

 private:
  GtkOverlay* overlay_ = nullptr;
  // Newest last. A screen reader reads a notice some time after it appears,
  // so each keeps its own text, and hidden ones stay a while before they go.
  std::deque<GtkWidget*> notices_;
};

}  // namespace talvorin::bridge::gtk
