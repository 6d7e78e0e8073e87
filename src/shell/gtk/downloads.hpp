// The page's downloads, whatever starts them (an attachment, a download
// attribute, a Blob or data address, a type the view cannot show, the
// context menu): saved in the user's download folder under a name that takes
// no file's place, written under a temporary name beside it and given the
// final one only when whole; the user is told of each through a desktop
// notification. Internal to src/shell/gtk.
#pragma once

#include <webkit2/webkit2.h>

#include <set>

#include "shell/gtk/notifications.hpp"

namespace tarvix::shell::detail::gtk {

class Downloads {
 public:
  Downloads(Notifier& notifier, const Texts& texts) : m_notifier(notifier), m_texts(texts) {}
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Every download of the context's web views from now on.
  void attach(WebKitWebContext* context);
  // The program ends: downloads still running stop and leave nothing.
  void cancel_all();

  struct Active;

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer active);
  static void on_failed(WebKitDownload*, GError* error, gpointer active);
  static void on_finished(WebKitDownload*, gpointer active);

  void finish(Active* active);
  void tell_done(const std::string& path);
  void tell_failed(const std::string& name, const std::string& why);

  Notifier& m_notifier;
  const Texts& m_texts;
  std::set<Active*> m_active;
  bool m_ending = false;
};

}  // namespace tarvix::shell::detail::gtk
