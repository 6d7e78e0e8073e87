#include "shell/gtk/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/sys.hpp"
#include "shell/downloads.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace tarvix::shell::detail::gtk {

using shell::gtk::GCharPtr;

namespace {

// A busy folder still has room: "name (9999).ext" is far enough.
constexpr int k_max_choices = 10000;

// The notifications' actions.
constexpr const char* k_open_action = "open";
constexpr const char* k_show_action = "show";

// The file manager's way to show a file selected in its folder.
constexpr const char* k_file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* k_file_manager_path = "/org/freedesktop/FileManager1";
constexpr const char* k_show_items = "ShowItems";

std::filesystem::path current_download_folder() {
  // The user may have moved the folder since the last download.
  g_reload_user_special_dirs_cache();
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib gives null when no download directory is configured; download_folder then falls back to
  // ~/Downloads.
  return download_folder(xdg ? std::optional<std::string>(xdg) : std::nullopt, g_get_home_dir());
}

std::string uri_of(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : std::string();
}

// The activation token reaches the opened program through its environment, under the Wayland name
// and the X11 startup notification name, so that its window may take the focus.
void launch(const std::string& uri, const std::optional<std::string>& token) {
  shell::gtk::GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  if (token) g_app_launch_context_setenv(context.get(), "XDG_ACTIVATION_TOKEN", token->c_str());
  if (token) g_app_launch_context_setenv(context.get(), "DESKTOP_STARTUP_ID", token->c_str());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &error)) {
    std::fprintf(stderr, "could not open %s: %s\n", uri.c_str(), error->message);
    g_clear_error(&error);
  }
}

// The file selected in its folder by the file manager; the folder alone
// where no file manager answers.
void show_in_folder(const std::string& path, const std::optional<std::string>& token) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    launch(uri_of(std::filesystem::path(path).parent_path()), token);
    return;
  }
  // The "^as" format reads a null-terminated array, hence the second, empty slot.
  const char* uris[] = {nullptr, nullptr};
  const std::string uri = uri_of(path);
  uris[0] = uri.c_str();
  // The reply arrives after show_in_folder has returned, so what the fallback needs is copied to
  // the heap.
  struct Call {
    std::string folder;
    std::optional<std::string> token;
  };
  g_dbus_connection_call(
      bus, k_file_manager_name, k_file_manager_path, k_file_manager_name, k_show_items,
      g_variant_new("(^ass)", uris, token ? token->c_str() : ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership of the copy, which is thereby freed on the success path and on the
        // fallback path alike.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        g_clear_error(&error);
        launch(uri_of(call->folder), call->token);
      },
      new Call{std::filesystem::path(path).parent_path().string(), token});
  g_object_unref(bus);
}

}  // namespace

// Lives from on_started until finish, or until the destructor for a download that never finished.
// The owner's m_active holds it for exactly that time.
struct Downloads::Active {
  Downloads* owner;
  WebKitDownload* download;  // a reference of ours
  std::filesystem::path folder;
  std::string name;     // as safe_download_name made it
  std::string partial;  // where the bytes arrive; empty until chosen
  bool failed = false;
};

// The handlers are disconnected before the record is deleted, since the download may outlive our
// reference and would otherwise call them with a dangling pointer.
Downloads::~Downloads() {
  for (Active* active : m_active) {
    g_signal_handlers_disconnect_by_data(active->download, active);
    g_object_unref(active->download);
    delete active;
  }
}

// The signal carries a bare pointer to this object, which must therefore outlive the context; the
// backend declares its context after its Downloads, so the context's reference is dropped first.
void Downloads::attach(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), this);
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* owner = static_cast<Downloads*>(self);
  auto* active = new Active{owner, WEBKIT_DOWNLOAD(g_object_ref(download)), {}, {}, {}};
  owner->m_active.insert(active);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), active);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), active);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), active);
}

// The first name of the row that is free, its partial file made at once
// (O_EXCL) so that two downloads of one name never share it.
gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data) {
  auto* active = static_cast<Active*>(data);
  active->folder = current_download_folder();
  active->name = safe_download_name(suggested ? suggested : "");
  if (g_mkdir_with_parents(active->folder.c_str(), 0755) != 0) {
    active->owner->tell_failed(
        active->name,
        std::string("could not make ") + active->folder.string() + ": " + g_strerror(errno));
    // Set before the cancel, so that on_failed sees the user has been told and does not send a
    // second notification.
    active->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // With "report.pdf" present and "report (1).pdf.part" held by another download, n = 0 and n = 1
  // are passed over and the bytes go to "report (2).pdf.part".
  for (int n = 0; n < k_max_choices; ++n) {
    const std::string name = numbered_name(active->name, n);
    const std::filesystem::path final_path = active->folder / name;
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    if (base::sys::lstat(final_path.string())) continue;
    const std::string partial = final_path.string() + std::string(k_partial_suffix);
    auto file =
        base::sys::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A taken partial file only rules out this number. Other errors, such as a folder without
    // write permission, end the search.
    if (!file && file.error().code() == EEXIST) continue;
    if (!file) {
      active->owner->tell_failed(name, file.error().message());
      active->failed = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    active->partial = partial;
    // The open above has already created the partial file, empty; without this WebKit would refuse
    // a destination that exists.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri_of(partial).c_str());
    return TRUE;
  }
  active->owner->tell_failed(active->name, "no free name in " + active->folder.string());
  active->failed = true;
  webkit_download_cancel(download);
  return TRUE;
}

void Downloads::on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* active = static_cast<Active*>(data);
  Downloads* owner = active->owner;
  // The partial path is empty when the download failed before a destination was chosen.
  if (!active->partial.empty()) (void)base::sys::unlink(active->partial);
  const bool told = active->failed;  // told already when it was ours to stop
  active->failed = true;
  // Cancelling at shutdown also ends here, and m_ending keeps that quiet.
  if (told || owner->m_ending) return;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  owner->tell_failed(active->name, error ? error->message : "unknown error");
}

// After the last byte, and after a failure too.
void Downloads::on_finished(WebKitDownload*, gpointer data) {
  auto* active = static_cast<Active*>(data);
  active->owner->finish(active);
}

namespace {

// What the server promised, when the bytes on disk can be held to it (no
// content coding between them); else nothing.
std::optional<std::uint64_t> promised_length(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return std::nullopt;
  const guint64 length = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (length == 0 || !headers) return std::nullopt;
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  // With gzip, for example, the header counts the compressed bytes while the file holds the
  // decoded ones, so the two cannot be compared.
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return std::nullopt;
  return length;
}

}  // namespace

void Downloads::finish(Active* active) {
  m_active.erase(active);
  g_signal_handlers_disconnect_by_data(active->download, active);
  std::unique_ptr<Active> done(active);
  // Read before the unref below, which may drop the last reference to the download and its
  // response.
  const auto promised = promised_length(active->download);
  g_object_unref(active->download);
  if (active->failed || active->partial.empty()) return;
  // A connection that drops before the last byte can end as a finished
  // download; the file then is not what the server sent.
  auto kept = base::sys::lstat(active->partial);
  const std::uint64_t size = kept ? static_cast<std::uint64_t>(kept->st_size) : 0;
  // With 1000 bytes promised and 640 on disk the file is removed and reported. Without a promised
  // length, any size is accepted.
  if (!kept || (promised && size != *promised)) {
    (void)base::sys::unlink(active->partial);
    tell_failed(active->name, promised ? "the connection ended after " + std::to_string(size) +
                                             " of " + std::to_string(*promised) + " bytes"
                                       : "the file is gone");
    return;
  }
  // The final name, or the next free one if a file took it meanwhile.
  for (int n = 0; n < k_max_choices; ++n) {
    // Numbering starts again from 0, so bytes kept in "report (1).pdf.part" become "report.pdf" if
    // that name has been freed meanwhile.
    const std::string final_path = (active->folder / numbered_name(active->name, n)).string();
    // Testing for the name and taking it are one step here; a separate check would leave a gap in
    // which another program's file could be overwritten.
    auto renamed = base::sys::rename_noreplace(active->partial, final_path);
    if (renamed) {
      tell_done(final_path);
      return;
    }
    if (renamed.error().code() != EEXIST) {
      (void)base::sys::unlink(active->partial);
      tell_failed(active->name, renamed.error().message());
      return;
    }
  }
  (void)base::sys::unlink(active->partial);
  tell_failed(active->name, "no free name in " + active->folder.string());
}

void Downloads::cancel_all() {
  // Set before the first cancel, because on_failed reads it to stay silent.
  m_ending = true;
  for (Active* active : m_active) {
    webkit_download_cancel(active->download);
    // Gone now, whenever the web engine gets to it.
    if (!active->partial.empty()) (void)base::sys::unlink(active->partial);
  }
}

void Downloads::tell_done(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  m_notifier.show({.summary = m_texts.download_complete,
                   .body = name,
                   .actions = {{notify::k_default_action, m_texts.open},
                               {k_open_action, m_texts.open},
                               {k_show_action, m_texts.show_in_folder}}},
                  [path](const std::string& action, const std::optional<std::string>& token) {
                    if (action == k_show_action)
                      show_in_folder(path, token);
                    else
                      launch(uri_of(path), token);
                  });
}

void Downloads::tell_failed(const std::string& name, const std::string& why) {
  m_notifier.show({.summary = m_texts.download_failed, .body = name + ": " + why, .actions = {}},
                  {});
}

}  // namespace tarvix::shell::detail::gtk
